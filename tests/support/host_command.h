// Shell commands of the machine that runs the tests (curl, python3, openssl),
// for tests that drive the proxy with real clients and peers. On Linux they run
// through /bin/sh; a Windows build of the tests, run under wine, runs them
// through the Linux host's own /bin/sh, which wine starts as a program of the
// host. One file per system: host_command_posix.cpp, host_command_windows.cpp.
#pragma once

#include <optional>
#include <string>

namespace fake {

// Standard output of `command` run by the host's `/bin/sh -c`; nullopt where
// there is no such host (Windows itself), so that the test can skip.
std::optional<std::string> runHostCommand(const std::string& command);

// A shell command that writes `contents` into the host's file `path`.
std::string writeFileCommand(const std::string& path, const std::string& contents);

}  // namespace fake

// Runs the built tovix_proxy binary as a child process for process-level tests
// (through fake::ChildProcess, which knows the system), collecting its standard
// output and standard error line by line. The child gets the test's environment
// without TOVIX_PROXY_TRACE, so a developer's shell cannot change what a test
// sees, plus the variables a test gives. Lines are split at the console's line
// end (LF on Linux, CR LF on Windows). In a sanitizer build a report that the child writes on standard error
// fails the test that ran it, whatever the test itself checks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace fake {

class ProxyProcess {
public:
    // Starts `binary` (by default the proxy of this build) with `args` (not
    // counting the program name) and the extra environment entries `env`
    // ("NAME=value").
    explicit ProxyProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                          const std::string& binary = TOVIX_PROXY_BINARY);
    // Kills the process if it still runs; a sanitizer report on its standard
    // error is a failure of the current test.
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    // Starts the proxy on a free port with the given PeerCast address and waits
    // for "tovix_proxy startup.". Returns the port through `port`.
    static std::unique_ptr<ProxyProcess> startProxy(const std::string& peercast, uint16_t* port,
                                                    const std::vector<std::string>& env = {},
                                                    const std::string& binary = TOVIX_PROXY_BINARY);

    // Waits until standard output has a line equal to `line` (counting from
    // line index `from`); returns its index or -1 after `timeoutMs`.
    int waitForLine(const std::string& line, int timeoutMs = 10000, size_t from = 0);
    // Waits for the process to end and for its output to be read to the end;
    // returns its exit status, or -1 on time-out.
    int waitForExit(int timeoutMs = 10000);
    // The whole lines written so far, without their ends.
    std::vector<std::string> stdoutLines();
    std::vector<std::string> stderrLines();
    std::string stdoutText();
    std::string stderrText();
    // Asks the process to stop as the system does (ChildProcess::requestStop).
    bool requestStop(SystemStop kind, std::string* why) { return child_.requestStop(kind, why); }
    ProcessFigures figures() const { return child_.figures(); }
    bool resetPeakResident() { return child_.resetPeakResident(); }
    int64_t pid() const { return child_.id(); }

private:
    void readPipe(bool isStdout);
    void joinReaders();
    std::vector<std::string> linesOf(const std::string& text);

    ChildProcess child_;
    int exitStatus_ = -1;
    bool exited_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string stdout_;
    std::string stderr_;
    std::thread stdoutReader_;
    std::thread stderrReader_;
};

}  // namespace fake

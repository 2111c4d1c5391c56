// Host commands on Linux: popen runs them through /bin/sh.
#include "support/host_command.h"

#include <cstdio>

namespace fake {

std::optional<std::string> runHostCommand(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

}  // namespace fake

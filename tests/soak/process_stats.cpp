/*
 * Reads the proxy's resident and peak memory, open descriptors and threads from /proc/PID, each
 * left at -1 when its source cannot be read, and resets the peak through the same tree.
 */
#include "soak/process_stats.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace soak {

namespace {

int countEntries(const std::string& directory) {
    std::error_code error;
    int count = 0;
    // The error_code overloads make a directory that is gone or unreadable give -1 instead of
    // throwing.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

}  // namespace

ProcessStats readProcessStats(pid_t pid) {
    ProcessStats stats;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        // substr(6) skips the tag; stol skips the blanks and stops before the " kB" unit.
        if (line.rfind("VmRSS:", 0) == 0) stats.residentKb = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) stats.peakResidentKb = std::stol(line.substr(6));
    }
    stats.fds = countEntries(base + "/fd");
    stats.threads = countEntries(base + "/task");
    return stats;
}

bool resetPeakResident(pid_t pid) {
    std::ofstream clearRefs("/proc/" + std::to_string(pid) + "/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return static_cast<bool>(clearRefs);
}

}  // namespace soak

// What the soak watches of the proxy process, read from /proc/PID.
#pragma once

#include <sys/types.h>

namespace soak {

struct ProcessStats {
    long residentKb = -1;      // VmRSS
    long peakResidentKb = -1;  // VmHWM: the most since the start or the last resetPeakResident
    int fds = -1;          // entries of /proc/PID/fd
    int threads = -1;      // entries of /proc/PID/task
};

ProcessStats readProcessStats(pid_t pid);
// Starts the peak resident size afresh from the present one; false when the
// system does not let it.
bool resetPeakResident(pid_t pid);

}  // namespace soak

// What the soak watches of the proxy process, read from /proc/PID.
#pragma once

#include <sys/types.h>

namespace soak {

struct ProcessStats {
    long residentKb = -1;  // VmRSS
    int fds = -1;          // entries of /proc/PID/fd
    int threads = -1;      // entries of /proc/PID/task
};

ProcessStats readProcessStats(pid_t pid);

}  // namespace soak

// A child process for process-level tests: started with its standard output
// and standard error on pipes and a whole environment of the test's choice;
// its exit status; a stop request as the system makes one; its figures
// (resident memory, handles, threads). One file per system:
// child_process_posix.cpp (fork and exec, /proc/PID) and
// child_process_windows.cpp (CreateProcess, the process's own counters),
// and the waiting that is alike on both in child_process.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fake {

// What the tests and the soak watch of a process; -1 when the system does not
// tell (wine counts no handles).
struct ProcessFigures {
    long residentKb = -1;      // resident memory now (VmRSS; the working set)
    long peakResidentKb = -1;  // its most since the start (VmHWM; the peak working set)
    int handles = -1;          // open descriptors (/proc/PID/fd; the handle count)
    int pipes = -1;            // of them, pipes (Linux; none counted elsewhere)
    int threads = -1;
};
// What `handles` counts, for reports: "fds" or "handles".
extern const char kHandlesName[];

// How the system asks a program to stop: an interrupt (SIGINT; Ctrl+C,
// Ctrl+Break) or a request to end (SIGTERM; the console's closing).
enum class SystemStop { kInterrupt, kTerminate };

class ChildProcess {
public:
    // Starts `argv[0]` (a path) with `argv` and `environment` (NAME=value
    // entries: the whole environment). Throws std::runtime_error when it cannot.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    // Kills the child if it still runs, and waits for it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Up to `size` bytes of what the child wrote on standard output (or
    // standard error); 0 once every writer of that pipe has gone. One reader
    // per stream.
    size_t read(bool standardOutput, char* buffer, size_t size);
    // The exit status once the child has ended (128 + the signal's number when
    // a signal ended it), -1 while it runs.
    int exitStatus();
    // The exit status once the child has ended, waiting at most `timeoutMs`
    // for it; -1 when it still runs then.
    int waitForExit(int timeoutMs);
    // Ends the child at once (SIGKILL; TerminateProcess with status 137).
    void kill();
    // Asks the child to stop as the system asks a program to. False, with the
    // reason in `why`, when this system cannot deliver such a request to it.
    bool requestStop(SystemStop kind, std::string* why);
    ProcessFigures figures() const;
    // Starts the peak resident size afresh from the present one; false where
    // the system does not let another process do it (Windows).
    bool resetPeakResident();
    // The system's id of the process.
    int64_t id() const;

private:
    struct System;
    std::unique_ptr<System> system_;
};

// The test's own environment, as NAME=value entries.
std::vector<std::string> currentEnvironment();

}  // namespace fake

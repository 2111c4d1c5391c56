// Stop requests on Windows: a console control handler, which the system calls
// on a thread of its own for each event. Ctrl+C and Ctrl+Break are taken and
// the handler returns at once. After the console's closing, log-off and
// shut-down the system ends the process as soon as the handler returns (or
// after about 5 s), so the handler does not return: it waits while the main
// thread stops the program, which then ends the process itself.
#include "platform/stop_requests.h"

#include <windows.h>

#include "platform/process_end.h"

namespace {

// The exit status of a request during the stop, as the signal's would be.
constexpr int kInterruptStatus = 128 + 2;   // SIGINT
constexpr int kTerminateStatus = 128 + 15;  // SIGTERM

// Set once, before the handler is installed.
StopRequestHandler stopHandler = nullptr;
StopUnderWay stopUnderWay = nullptr;

bool isInterrupt(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

BOOL WINAPI takeConsoleEvent(DWORD event) {
    bool interrupt = isInterrupt(event);
    if (stopUnderWay()) endProcess(interrupt ? kInterruptStatus : kTerminateStatus);
    if (interrupt) {
        stopHandler(0);
        return TRUE;
    }
    stopHandler(kClosingConsoleLimitMs);
    // The process ends from the main thread once the stop is done.
    for (;;) Sleep(INFINITE);
}

}  // namespace

void watchStopRequests(StopRequestHandler onStop, StopUnderWay stopping) {
    stopHandler = onStop;
    stopUnderWay = stopping;
    // A program started in a new process group has Ctrl+C turned off: on again.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(takeConsoleEvent, TRUE);
}

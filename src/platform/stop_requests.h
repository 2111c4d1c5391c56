// The system's requests to stop the program, taken on a thread of their own.
// On Linux: SIGTERM and SIGINT, blocked in every thread and taken with sigwait,
// so no signal handler runs (stop_requests_posix.cpp). On Windows: Ctrl+C,
// Ctrl+Break, the closing of the console window, log-off and shut-down, through
// a console control handler, which the system runs on a thread of its own
// (stop_requests_windows.cpp).
#pragma once

#include <cstdint>

// How long the system lets the program take to stop after the console's
// closing, log-off or shut-down on Windows, before it ends the process itself.
constexpr uint64_t kClosingConsoleLimitMs = 5000;

// Called for the first request, on the watching thread: `timeLimitMs` is how
// long the system lets the program take to stop (kClosingConsoleLimitMs), or 0
// when it sets no limit (SIGTERM, SIGINT, Ctrl+C, Ctrl+Break).
using StopRequestHandler = void (*)(uint64_t timeLimitMs);
// Whether the stop is under way.
using StopUnderWay = bool (*)();

// Takes the requests: the first calls `onStop`; one that comes once
// `stopping()` is true ends the process at once, writing nothing more, with
// status 128 + the signal's number on both systems: 130 after an interrupt
// (SIGINT, Ctrl+C, Ctrl+Break), 143 after a request to end (SIGTERM, the
// console's closing, log-off, shut-down). Where the system would end the
// process as soon as the request has been taken (the console's closing,
// log-off, shut-down), the taking waits until the program has ended by itself.
// Call before any other thread starts.
void watchStopRequests(StopRequestHandler onStop, StopUnderWay stopping);

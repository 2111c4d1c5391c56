// The proxy's stop. The quit command, a stream handle that refuses to open and
// the system's stop requests (platform/stop_requests.h: SIGTERM and SIGINT;
// Ctrl+C, Ctrl+Break, the console's closing, log-off and shut-down on Windows)
// all ask for it through requestStop, which sets global.quit, closes the
// listener at once and wakes the main thread, which waits for it; that thread
// then gives the connections in service their grace (see worker_pool.h) and
// ends the program. The listener that requestStop closes is guarded by
// `stopLock`.
#pragma once

#include <cstdint>

class Socket;

// Asks for the stop. Safe on any thread, any number of times.
void requestStop();
// The same for a stop after which the system ends the process within
// `timeLimitMs` anyway: the grace is shortened to fit (stopGraceMs).
void requestStopWithin(uint64_t timeLimitMs);
// Whether the stop has been asked for.
bool stopRequested();

// The time that connections in service get to end: kStopGraceMs, or within a
// time limit (0: none) what leaves room for the wait after the grace and a
// second more to end the program.
uint64_t stopGraceWithin(uint64_t timeLimitMs);
// The grace of the stop asked for: within its time limit, if it came with one.
uint64_t stopGraceMs();

// Makes `listener` the one that requestStop closes, for this object's life.
// Accepting thread only.
class ListenerForStop {
public:
    explicit ListenerForStop(Socket& listener);
    ~ListenerForStop();
    ListenerForStop(const ListenerForStop&) = delete;
    ListenerForStop& operator=(const ListenerForStop&) = delete;
};

// Takes the system's stop requests from now on: the first asks for the stop,
// one that comes during the stop ends the process at once. Call before any
// other thread starts.
void watchSystemStopRequests();

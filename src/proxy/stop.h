// The proxy's stop. The quit command, a stream handle that refuses to open and
// the signals SIGTERM and SIGINT all ask for it through requestStop, which
// sets global.quit, closes the listener at once and wakes the main thread,
// which waits for it; that thread then gives the connections in service their
// grace (see worker_pool.h) and ends the program. Signals are blocked in every
// thread and taken on one watcher thread with sigwait, so no signal handler
// runs. The listener that requestStop closes is guarded by `stopLock`.
#pragma once

class Socket;

// Asks for the stop. Safe on any thread, any number of times.
void requestStop();
// Whether the stop has been asked for.
bool stopRequested();

// Makes `listener` the one that requestStop closes, for this object's life.
// Accepting thread only.
class ListenerForStop {
public:
    explicit ListenerForStop(Socket& listener);
    ~ListenerForStop();
    ListenerForStop(const ListenerForStop&) = delete;
    ListenerForStop& operator=(const ListenerForStop&) = delete;
};

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts later, and takes them on a watcher thread: the first asks for the
// stop; one that comes once the stop has been asked for ends the process at
// once with status 128 + its number. Call before any other thread starts.
void watchStopSignals();

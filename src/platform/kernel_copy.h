// Moving bytes from one connected socket to another inside the kernel, so that
// they never pass through user space. On Linux (kernel_copy_posix.cpp) that is
// splice(2): from the socket into a pipe, from the pipe to the other socket.
// Each thread keeps two pipes of its own, made at its first move and closed
// when it ends or goes idle; a KernelLane lends one of them to one direction
// of one connection. Windows (kernel_copy_windows.cpp) has no such call: there every
// move is refused, and the caller reads and sends the bytes itself. A lane is
// used only on the thread that made it.
#pragma once

#include <cstddef>

class Socket;

// Whether the system can move bytes between sockets in the kernel at all.
bool kernelCopyAvailable();

// At most this many pipes are open at once in the process, kept or lent: a
// move that would need another is refused. So the pipes take at most twice as
// many handles, whatever the number of threads, and never the room that the
// connections' sockets need.
constexpr int kMaxOpenPipes = 128;

// Closes the calling thread's pipes, for a thread that goes idle for a while;
// its next move makes new ones. REQUIRES: no lane of the thread is alive.
void releaseThreadPipes();

class KernelLane {
public:
    // Takes one of the thread's pipes, if one is free (both lent: every move
    // of this lane is refused).
    KernelLane();
    // Gives the pipe back. A lane that still holds bytes (its connection failed
    // before they went on) closes its pipe instead, so that no byte of one
    // connection ever reaches the next one on the thread; the thread makes a
    // new pipe at its next move.
    ~KernelLane();
    KernelLane(const KernelLane&) = delete;
    KernelLane& operator=(const KernelLane&) = delete;

    // Takes up to `size` bytes that `from` has received into the lane, waiting
    // as a receive on the socket would (a blocking socket within its receive
    // time-out; a non-blocking one fails at once with kWouldBlock). Results as
    // receive gives them: bytes taken, 0 at the peer's close, -1 on failure
    // (lastSocketError says why; refused() whether it was a refusal).
    // REQUIRES: the lane is empty (pending() == 0).
    std::ptrdiff_t fill(Socket& from, size_t size);
    // Sends bytes that wait in the lane on to `to`, as send would (waiting
    // within its send time-out, or kWouldBlock at once): bytes sent, -1 on
    // failure (refused() as for fill: the bytes are still in the lane).
    std::ptrdiff_t drain(Socket& to);
    // Reads up to `size` bytes that wait in the lane back out of it, for a
    // caller that must send them itself because drain was refused.
    size_t takeBack(char* buffer, size_t size);
    // Bytes in the lane that have not gone on yet.
    size_t pending() const { return pending_; }
    // Whether the last failure was the kernel's refusal to move these bytes
    // this way (a socket that takes no splice, no pipe to be had, a system
    // without the call) rather than a failure of the connection: nothing was
    // moved, and the bytes can still be received and sent as usual.
    bool refused() const { return refused_; }

private:
    int slot_ = -1;  // which of the thread's pipes; -1: none
    size_t pending_ = 0;
    bool refused_ = false;
};

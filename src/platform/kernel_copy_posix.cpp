// Moves in the kernel on Linux (kernel_copy.h), with splice(2) through a pipe.
// How this side keeps the interface's promises:
// - each thread's two pipes are thread_local, made at the first fill that
//   needs one (non-blocking, close-on-exec, widened to 256 KiB where the system lets it,
//   and to 1 MiB once full) and closed when the thread ends or releases them; a count
//   of the open pipes, shared by all threads, keeps them within kMaxOpenPipes;
// - the sockets' handles are held through Socket::HandleUse, so a close from
//   another thread never frees a handle under a splice;
// - the pipe's ends are non-blocking, so a splice waits only as its socket
//   does: on a blocking socket within the socket's own time-outs (splice keeps
//   SO_RCVTIMEO and SO_SNDTIMEO), on a non-blocking one not at all;
// - splice cannot say MSG_NOSIGNAL, so a thread blocks SIGPIPE when it makes
//   its first pipe: a send to a peer that has gone fails with EPIPE and never
//   ends the process, as send does;
// - a lane that still holds bytes when it is given back closes its pipe.
#include "platform/kernel_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/net.h"

namespace {

// What one pipe holds, when the system allows it: as much as a relay buffer at
// first, and 1 MiB (the most a user's pipe may hold) once a move has filled it,
// while the large pipes of the process hold no more than kLargePipesBytes
// together. A large pipe takes fewer moves for a large body; a body that fits
// the first size never pays for the larger one, and the limit keeps the
// process well within the room the system gives each user's pipes, which its
// other programs share.
constexpr int kPipeBytes = 256 * 1024;
constexpr int kLargePipeBytes = 1024 * 1024;
constexpr int kLargePipesBytes = 16 * kLargePipeBytes;

// Pipes open in the process, every thread's together, and the bytes that the
// large ones can hold.
std::atomic<int> openPipes{0};
std::atomic<int> largePipesBytes{0};

struct ThreadPipe {
    int readEnd = -1;
    int writeEnd = -1;
    size_t capacity = 0;
    bool large = false;         // counted in largePipesBytes
    bool widenRefused = false;  // the system would not widen it: not asked again
    bool lent = false;

    bool open() const { return readEnd >= 0; }
    void close() {
        if (readEnd < 0) return;
        ::close(readEnd);
        ::close(writeEnd);
        readEnd = writeEnd = -1;
        capacity = 0;
        if (large) largePipesBytes.fetch_sub(kLargePipeBytes, std::memory_order_relaxed);
        large = widenRefused = false;
        openPipes.fetch_sub(1, std::memory_order_relaxed);
    }
};

struct ThreadPipes {
    ThreadPipe pipes[2];
    bool signalBlocked = false;
    ~ThreadPipes() {
        for (ThreadPipe& pipe : pipes) pipe.close();
    }
};

thread_local ThreadPipes threadPipes;

void blockBrokenPipeSignal() {
    if (threadPipes.signalBlocked) return;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    threadPipes.signalBlocked = true;
}

// Makes the pipe if it has none yet; false, with errno, when none can be had.
bool ensurePipe(ThreadPipe& pipe) {
    if (pipe.open()) return true;
    if (openPipes.fetch_add(1, std::memory_order_relaxed) >= kMaxOpenPipes) {
        openPipes.fetch_sub(1, std::memory_order_relaxed);
        errno = EMFILE;
        return false;
    }
    blockBrokenPipeSignal();
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) < 0) {
        int code = errno;
        openPipes.fetch_sub(1, std::memory_order_relaxed);
        errno = code;
        return false;
    }
    pipe.readEnd = ends[0];
    pipe.writeEnd = ends[1];
    int size = ::fcntl(pipe.writeEnd, F_SETPIPE_SZ, kPipeBytes);
    if (size < 0) size = ::fcntl(pipe.writeEnd, F_GETPIPE_SZ);
    pipe.capacity = size > 0 ? static_cast<size_t>(size) : 4096;
    return true;
}

// Widens a pipe that a move has just filled to kLargePipeBytes, if the large
// pipes' room allows it; a pipe the system keeps as it is stays so, and the
// system is not asked again for it.
void widenFilledPipe(ThreadPipe& pipe) {
    if (pipe.large || pipe.widenRefused || pipe.capacity >= static_cast<size_t>(kLargePipeBytes)) return;
    if (largePipesBytes.fetch_add(kLargePipeBytes, std::memory_order_relaxed) + kLargePipeBytes > kLargePipesBytes) {
        largePipesBytes.fetch_sub(kLargePipeBytes, std::memory_order_relaxed);
        return;
    }
    int size = ::fcntl(pipe.writeEnd, F_SETPIPE_SZ, kLargePipeBytes);
    if (size < kLargePipeBytes) {
        largePipesBytes.fetch_sub(kLargePipeBytes, std::memory_order_relaxed);
        if (size > 0) pipe.capacity = static_cast<size_t>(size);
        pipe.widenRefused = true;
        return;
    }
    pipe.large = true;
    pipe.capacity = static_cast<size_t>(size);
}

// The failures that say the kernel will not move these bytes this way, rather
// than that a connection failed.
bool isRefusal(int code) {
    return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == EMFILE || code == ENFILE ||
           code == ENOMEM;
}

// One splice with the socket's handle held, again after an interrupted call.
// The splice's error is kept across the end of the use, which may close the
// handle that a close from another thread left to it.
std::ptrdiff_t spliceHeld(const Socket& socket, bool fromSocket, int pipeEnd, size_t size) {
    std::ptrdiff_t result = -1;
    int code = EBADF;
    {
        Socket::HandleUse use(socket);
        if (use.handle() != kNoSocketHandle) {
            int handle = static_cast<int>(use.handle());
            do {
                result = fromSocket ? ::splice(handle, nullptr, pipeEnd, nullptr, size, SPLICE_F_MOVE)
                                    : ::splice(pipeEnd, nullptr, handle, nullptr, size, SPLICE_F_MOVE);
            } while (result < 0 && errno == EINTR);
            code = errno;
        }
    }
    errno = code;
    return result;
}

}  // namespace

bool kernelCopyAvailable() { return true; }

void releaseThreadPipes() {
    for (ThreadPipe& pipe : threadPipes.pipes) {
        if (!pipe.lent) pipe.close();
    }
}

KernelLane::KernelLane() {
    for (int i = 0; i < 2; ++i) {
        if (!threadPipes.pipes[i].lent) {
            threadPipes.pipes[i].lent = true;
            slot_ = i;
            return;
        }
    }
}

KernelLane::~KernelLane() {
    if (slot_ < 0) return;
    ThreadPipe& pipe = threadPipes.pipes[slot_];
    if (pending_ > 0) pipe.close();
    pipe.lent = false;
}

std::ptrdiff_t KernelLane::fill(Socket& from, size_t size) {
    refused_ = false;
    if (slot_ < 0) {
        refused_ = true;
        errno = EMFILE;
        return -1;
    }
    ThreadPipe& pipe = threadPipes.pipes[slot_];
    if (!ensurePipe(pipe)) {
        refused_ = true;
        return -1;
    }
    std::ptrdiff_t got = spliceHeld(from, true, pipe.writeEnd, std::min(size, pipe.capacity));
    if (got < 0) {
        refused_ = isRefusal(errno);
        return -1;
    }
    pending_ = static_cast<size_t>(got);
    if (pending_ == pipe.capacity) widenFilledPipe(pipe);
    return got;
}

std::ptrdiff_t KernelLane::drain(Socket& to) {
    refused_ = false;
    if (pending_ == 0) return 0;
    ThreadPipe& pipe = threadPipes.pipes[slot_];
    std::ptrdiff_t sent = spliceHeld(to, false, pipe.readEnd, pending_);
    if (sent < 0) {
        refused_ = isRefusal(errno);
        return -1;
    }
    pending_ -= static_cast<size_t>(sent);
    return sent;
}

size_t KernelLane::takeBack(char* buffer, size_t size) {
    if (pending_ == 0) return 0;
    ssize_t got = ::read(threadPipes.pipes[slot_].readEnd, buffer, std::min(size, pending_));
    if (got <= 0) return 0;
    pending_ -= static_cast<size_t>(got);
    return static_cast<size_t>(got);
}

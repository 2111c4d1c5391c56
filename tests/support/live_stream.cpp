#include "support/live_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace fake {

namespace {

// How often a waiting connection looks whether its client has gone.
constexpr auto kClientCheck = std::chrono::milliseconds(20);

// True when the client has closed or the socket was shut down; bytes that the
// client sends while it receives the stream are read and dropped.
bool clientGone(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buffer[256];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

LiveStream::LiveStream(std::string head, std::chrono::milliseconds limit) : head_(std::move(head)), limit_(limit) {}

void LiveStream::serve(Connection& connection) {
    auto deadline = std::chrono::steady_clock::now() + limit_;
    if (!connection.readUntil("\r\n\r\n")) return;
    size_t next;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(connection.received());
        next = pieces_.size();
    }
    changed_.notify_all();
    if (!connection.send(head_)) return;
    for (;;) {
        std::vector<std::string> pending;
        {
            std::unique_lock<std::mutex> guard(mutex_);
            changed_.wait_for(guard, kClientCheck, [&] { return stopped_ || pieces_.size() > next; });
            if (stopped_) return;
            pending.assign(pieces_.begin() + static_cast<std::ptrdiff_t>(next), pieces_.end());
            next = pieces_.size();
        }
        for (const auto& piece : pending) {
            if (!connection.send(piece)) return;
        }
        if (clientGone(connection.fd()) || std::chrono::steady_clock::now() >= deadline) return;
    }
}

void LiveStream::push(std::string bytes) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pieces_.push_back(std::move(bytes));
    }
    changed_.notify_all();
}

void LiveStream::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

std::vector<std::string> LiveStream::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bool LiveStream::waitForRequests(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return static_cast<int>(requests_.size()) >= count; });
}

}  // namespace fake

#include "support/live_stream.h"

namespace fake {

namespace {

// How often a waiting connection looks whether its client has gone.
constexpr auto kClientCheck = std::chrono::milliseconds(20);

}  // namespace

LiveStream::LiveStream(std::string head, std::chrono::milliseconds limit) : head_(std::move(head)), limit_(limit) {}

void LiveStream::serve(Connection& connection) {
    auto deadline = std::chrono::steady_clock::now() + limit_;
    if (!connection.readUntil("\r\n\r\n")) return;
    size_t next;
    {
        // The position is taken before the request is logged: a test that
        // waits for the request and then pushes a frame sees it delivered.
        std::lock_guard<std::mutex> guard(mutex_);
        next = pieces_.size();
    }
    requests_.add(connection.received());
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
        if (clientGone(connection.socket(), 0) || std::chrono::steady_clock::now() >= deadline) return;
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

}  // namespace fake

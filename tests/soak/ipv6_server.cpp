/*
 * Runs a TCP server on the IPv6 loopback. One thread accepts connections, and each connection runs
 * the handler on a thread of its own. Handler threads that have finished are joined when the next
 * connection is accepted, and all remaining ones are joined in `stop`.
 */
#include "soak/ipv6_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace soak {

namespace {

// Binds port 0 so the kernel picks a free port, which `getsockname` then reports; on any failure
// this returns -1 and leaves `*port` unchanged.
int listenOnIpv6Loopback(uint16_t* port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 64) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) < 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(sa.sin6_port);
    return fd;
}

}  // namespace

Ipv6Server::Ipv6Server(fake::Server::Handler handler) : handler_(std::move(handler)) {
    listenFd_ = listenOnIpv6Loopback(&port_);
    // When listening fails there is no accept thread, and `port_` stays 0.
    if (listenFd_ >= 0) acceptThread_ = std::thread([this] { acceptLoop(); });
}

Ipv6Server::~Ipv6Server() { stop(); }

void Ipv6Server::acceptLoop() {
    while (!stopping_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms poll lets the loop notice `stopping_`.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(mutex_);
        reapFinishedWorkers();
        openFds_.push_back(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, fd, done] {
            {
                fake::Connection connection(fd);
                try {
                    handler_(connection);
                } catch (...) {
                }
                std::lock_guard<std::mutex> inner(mutex_);
                openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
            }
            // Set only after the handler has returned and its fd has left `openFds_`, so reaping
            // joins threads that are already at their end.
            done->store(true);
        });
        workers_.push_back(Worker{std::move(thread), std::move(done)});
    }
}

void Ipv6Server::reapFinishedWorkers() {
    // Unfinished workers move to the front, and finished ones are joined and erased from the back.
    auto finished = std::partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); });
    for (auto it = finished; it != workers_.end(); ++it) it->thread.join();
    workers_.erase(finished, workers_.end());
}

void Ipv6Server::stop() {
    // The exchange makes a repeated `stop` a no-op.
    if (stopping_.exchange(true)) return;
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Shutting the sockets down wakes handlers that are blocked on I/O; the workers are joined
        // after the lock is released because each worker takes `mutex_` as it finishes.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.thread.join();
}

}  // namespace soak

// A TCP server on [::1] for the soak's IPv6 side: it accepts on its own thread
// and serves each connection with the handler on a thread of its own (the
// handlers of fake::Server, which listens on 127.0.0.1 only). Finished handler
// threads are joined as new connections come in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_server.h"

namespace soak {

class Ipv6Server {
public:
    explicit Ipv6Server(fake::Server::Handler handler);
    ~Ipv6Server();
    Ipv6Server(const Ipv6Server&) = delete;
    Ipv6Server& operator=(const Ipv6Server&) = delete;

    // 0 when this machine has no IPv6 loopback.
    uint16_t port() const { return port_; }
    // Stops accepting, shuts down every open connection and waits for the handlers.
    void stop();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void acceptLoop();
    // Joins the handler threads that have finished. REQUIRES: mutex_ held.
    void reapFinishedWorkers();

    fake::Server::Handler handler_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<Worker> workers_;  // guarded by mutex_
    std::vector<int> openFds_;     // guarded by mutex_
};

}  // namespace soak

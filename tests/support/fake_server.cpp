#include "support/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fake {

namespace {

// A listener on the loopback address of `loopback`'s family at a free port.
// An IPv6 listener that cannot be had (a machine without ::1) gives -1.
int listenOnLoopback(Loopback loopback, uint16_t* port) {
    bool ipv6 = loopback == Loopback::kIpv6;
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && ipv6) return -1;
    if (fd < 0) throw std::runtime_error("fake::Server socket failed");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_loopback;
        length = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *sa;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) < 0 || ::listen(fd, 64) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) < 0) {
        ::close(fd);
        if (ipv6) return -1;
        throw std::runtime_error("fake::Server bind/listen failed");
    }
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

Connection::~Connection() { close(); }

int Connection::receiveSome() {
    if (fd_ < 0 || !waitReadable(fd_, timeoutMs_)) return -1;
    char buffer[8192];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return -1;
    received_.append(buffer, static_cast<size_t>(got));
    return static_cast<int>(got);
}

bool Connection::readUntil(const std::string& marker, std::string* out) {
    for (;;) {
        size_t at = received_.find(marker, consumed_);
        if (at != std::string::npos) {
            size_t end = at + marker.size();
            if (out) *out = received_.substr(consumed_, end - consumed_);
            consumed_ = end;
            return true;
        }
        if (receiveSome() < 0) return false;
    }
}

bool Connection::readExact(size_t n, std::string* out) {
    while (received_.size() - consumed_ < n) {
        if (receiveSome() < 0) return false;
    }
    if (out) *out = received_.substr(consumed_, n);
    consumed_ += n;
    return true;
}

std::string Connection::readToEnd() {
    while (receiveSome() >= 0) {
    }
    std::string rest = received_.substr(consumed_);
    consumed_ = received_.size();
    return rest;
}

bool Connection::send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t sent = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

bool Connection::sendInPieces(const std::string& data, size_t piece, int pauseMs) {
    for (size_t at = 0; at < data.size(); at += piece) {
        if (!send(data.substr(at, piece))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

void Connection::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Server::Server(Handler handler, Loopback loopback) : handler_(std::move(handler)), loopback_(loopback) {
    listenFd_ = listenOnLoopback(loopback, &port_);
    if (listenFd_ >= 0) acceptThread_ = std::thread([this] { acceptLoop(); });
}

std::string Server::address() const {
    std::string port = std::to_string(port_);
    return loopback_ == Loopback::kIpv6 ? "[::1]:" + port : "127.0.0.1:" + port;
}

Server::~Server() { stop(); }

void Server::acceptLoop() {
    while (!stopping_.load()) {
        if (!waitReadable(listenFd_, 50)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.fetch_add(1);
        std::lock_guard<std::mutex> guard(mutex_);
        reapFinishedWorkers();
        openFds_.push_back(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, fd, done] {
            {
                Connection connection(fd);
                try {
                    handler_(connection);
                } catch (...) {
                }
                std::lock_guard<std::mutex> inner(mutex_);
                openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
            }
            done->store(true);
        });
        workers_.push_back(Worker{std::move(thread), std::move(done)});
    }
}

void Server::reapFinishedWorkers() {
    auto finished = std::partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); });
    for (auto it = finished; it != workers_.end(); ++it) it->thread.join();
    workers_.erase(finished, workers_.end());
}

void Server::stop() {
    if (stopping_.exchange(true)) return;
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.thread.join();
}

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// "0100007F:1F90", the way /proc/net/tcp writes an IPv4 address and port.
std::string procNetAddress(const sockaddr_in& sa) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", sa.sin_addr.s_addr, ntohs(sa.sin_port));
    return text;
}

// The peer's receive queue: the line of /proc/net/tcp whose local end is our
// remote end and the other way round. -1 when there is none.
long peerReceiveQueue(const std::string& peerEnd, const std::string& ourEnd) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local == peerEnd && remote == ourEnd) return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

}  // namespace

bool waitUntilPeerHasRead(int fd, int timeoutMs) {
    sockaddr_in ours{};
    sockaddr_in theirs{};
    socklen_t length = sizeof ours;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length);
    length = sizeof theirs;
    getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // No line at all: the peer has closed and will read nothing more.
    while (peerReceiveQueue(procNetAddress(theirs), procNetAddress(ours)) > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string exchange(uint16_t port, const std::string& request, int timeoutMs, Sending sending) {
    int fd = connectTo(port);
    if (fd < 0) return "(connect failed)";
    Connection connection(fd);
    connection.setTimeoutMs(timeoutMs);
    connection.send(request);
    if (sending == Sending::kCloseAfterRequest) connection.shutdownWrite();
    return connection.readToEnd();
}

uint16_t unusedPort() {
    uint16_t port = 0;
    int fd = listenOnLoopback(Loopback::kIpv4, &port);
    ::close(fd);
    return port;
}

// Without SO_REUSEADDR, so that no other socket can be bound to the port.
RefusedPort::RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("fake::RefusedPort bind failed");
    }
    port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() { ::close(fd_); }

}  // namespace fake

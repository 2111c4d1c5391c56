// Holds connections open against a proxy for the relay benchmark
// (scripts/bench-relay.sh), so that a measured relay runs beside them:
//  - --idle N connections that send nothing;
//  - --silent-relays M requests relayed to a silent origin: this program also
//    listens on --silent-port, accepts what the proxy opens there, reads it and
//    never answers.
// It prints "ready idle=I relays=R" once all N connections are established and
// the origin has taken all M relays, or once --ready-seconds have passed (with
// the counts reached so far), then holds everything until it is stopped by a
// signal or --seconds have passed, and exits, which closes every connection.
// One thread; every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kMaxConnections = 1000;

struct Options {
    sockaddr_in proxy{};
    unsigned idle = 0;
    unsigned silentRelays = 0;
    uint16_t silentPort = 0;
    double readySeconds = 3;
    double seconds = 60;
};

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr,
                 "hold_open: %s\n"
                 "usage: hold_open --connect IP:PORT [--idle N] [--silent-relays M --silent-port P]\n"
                 "                 [--ready-seconds R] [--seconds S]\n",
                 message);
    std::exit(2);
}

unsigned long parseNumber(const char* text, unsigned long most, const char* what) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > most) usage(what);
    return value;
}

sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

sockaddr_in parseAddress(const std::string& text) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) usage("--connect needs IP:PORT");
    sockaddr_in address =
        loopbackAddress(static_cast<uint16_t>(parseNumber(text.c_str() + colon + 1, 65535, "--connect: bad port")));
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) usage("--connect: bad address");
    return address;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    bool haveProxy = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc) usage(("missing value for " + name).c_str());
        const char* value = argv[++i];
        if (name == "--connect") {
            options.proxy = parseAddress(value);
            haveProxy = true;
        } else if (name == "--idle") {
            options.idle = static_cast<unsigned>(parseNumber(value, kMaxConnections, "bad --idle"));
        } else if (name == "--silent-relays") {
            options.silentRelays = static_cast<unsigned>(parseNumber(value, kMaxConnections, "bad --silent-relays"));
        } else if (name == "--silent-port") {
            options.silentPort = static_cast<uint16_t>(parseNumber(value, 65535, "bad --silent-port"));
        } else if (name == "--ready-seconds") {
            options.readySeconds = std::atof(value);
        } else if (name == "--seconds") {
            options.seconds = std::atof(value);
        } else {
            usage(("unknown option " + name).c_str());
        }
    }
    if (!haveProxy) usage("--connect is required");
    if (options.silentRelays > 0 && options.silentPort == 0) usage("--silent-relays needs --silent-port");
    if (!(options.readySeconds > 0 && options.readySeconds <= 60)) usage("--ready-seconds must be above 0, at most 60");
    if (!(options.seconds > 0 && options.seconds <= 600)) usage("--seconds must be above 0, at most 600");
    return options;
}

// What each polled socket is for.
enum class Role { kListener, kIdle, kRelay, kOrigin };

struct Held {
    int fd;
    Role role;
    bool established = false;  // kIdle and kRelay: the connect has completed
};

int openListener(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopbackAddress(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        std::fprintf(stderr, "hold_open: cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

// Starts a connect to the proxy; it completes while polling.
int startConnect(const sockaddr_in& proxy) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::fprintf(stderr, "hold_open: socket: %s\n", std::strerror(errno));
        std::exit(1);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0 && errno != EINPROGRESS) {
        std::fprintf(stderr, "hold_open: connect: %s\n", std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

// Reads and drops what has come in; false once the peer has closed or failed.
bool discardInput(int fd) {
    char buffer[4096];
    for (int i = 0; i < 16; ++i) {
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count == 0) return false;
        if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return true;
}

class Holder {
public:
    explicit Holder(const Options& options) : options_(options) {
        if (options.silentRelays > 0) held_.push_back({openListener(options.silentPort), Role::kListener});
        for (unsigned i = 0; i < options.idle; ++i) held_.push_back({startConnect(options.proxy), Role::kIdle});
        for (unsigned i = 0; i < options.silentRelays; ++i) held_.push_back({startConnect(options.proxy), Role::kRelay});
        std::string origin = "127.0.0.1:" + std::to_string(options.silentPort);
        relayRequest_ = "GET http://" + origin + "/silent HTTP/1.0\r\nHost: " + origin + "\r\n\r\n";
    }

    // Polls until `until`; prints the ready line once.
    void serve(Clock::time_point readyBy, Clock::time_point until) {
        while (Clock::now() < until) {
            pollOnce();
            if (!readyPrinted_ && (isReady() || Clock::now() >= readyBy)) {
                std::printf("ready idle=%u relays=%u\n", established(Role::kIdle), originConnections_);
                std::fflush(stdout);
                readyPrinted_ = true;
            }
        }
    }

private:
    bool isReady() const {
        return established(Role::kIdle) == options_.idle && originConnections_ == options_.silentRelays;
    }
    unsigned established(Role role) const {
        unsigned count = 0;
        for (const Held& held : held_) count += held.role == role && held.established;
        return count;
    }

    void pollOnce() {
        std::vector<pollfd> fds;
        for (const Held& held : held_) {
            bool connecting = (held.role == Role::kIdle || held.role == Role::kRelay) && !held.established;
            fds.push_back({held.fd, static_cast<short>(connecting ? POLLOUT : POLLIN), 0});
        }
        if (::poll(fds.data(), fds.size(), 50) <= 0) return;
        size_t count = fds.size();  // accepting adds to held_; the new ones wait for the next poll
        for (size_t i = 0; i < count; ++i) {
            if (fds[i].revents != 0) handle(i, fds[i].revents);
        }
    }

    void handle(size_t index, short events) {
        Held& held = held_[index];
        switch (held.role) {
            case Role::kListener:
                acceptOrigins(held.fd);
                break;
            case Role::kIdle:
            case Role::kRelay:
                if (!held.established) {
                    connectCompleted(held, events);
                } else {
                    keepOrClose(held);
                }
                break;
            case Role::kOrigin:
                keepOrClose(held);
                break;
        }
    }

    // A connection that the other side has closed is closed here too and no
    // longer polled (poll skips a negative descriptor).
    static void keepOrClose(Held& held) {
        if (discardInput(held.fd)) return;
        ::close(held.fd);
        held.fd = -1;
    }

    void connectCompleted(Held& held, short events) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(held.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0 || (events & (POLLERR | POLLHUP))) {
            std::fprintf(stderr, "hold_open: connect failed: %s\n", std::strerror(error));
            std::exit(1);
        }
        held.established = true;
        if (held.role == Role::kRelay) {
            ::send(held.fd, relayRequest_.data(), relayRequest_.size(), MSG_NOSIGNAL);
        }
    }

    void acceptOrigins(int listener) {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            held_.push_back({fd, Role::kOrigin, true});
            ++originConnections_;
        }
    }

    const Options& options_;
    std::vector<Held> held_;
    std::string relayRequest_;
    unsigned originConnections_ = 0;
    bool readyPrinted_ = false;
};

Clock::time_point after(Clock::time_point start, double seconds) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    Clock::time_point start = Clock::now();
    Holder holder(options);
    holder.serve(after(start, options.readySeconds), after(start, options.seconds));
    return 0;
}

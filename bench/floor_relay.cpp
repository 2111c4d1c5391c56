// The least work a relay of one request per connection can do, as a yardstick
// for the relay benchmark (scripts/bench-relay.sh, BENCH_FLOOR=1): it shows
// how fast any such proxy could go on this machine beside the same origin and
// load generator. Each of its threads accepts a connection, reads the request
// in one receive, cuts "http://host:port" out of the request line, opens a new
// connection to the origin, sends the request, copies the answer until the
// origin closes, and closes both: the system calls a relay cannot do without,
// and nothing else (no head parsing, no console line, no time-outs, no error
// answers). A CONNECT opens a tunnel to the origin, whatever its target, that
// carries the client's first bytes after it up and the answer down, the
// least a tunnel of one GET must do. Not a proxy for any other use.
//   floor_relay PORT ORIGIN_PORT [THREADS] [splice]
// Listens on 127.0.0.1:PORT and relays every request to 127.0.0.1:ORIGIN_PORT
// with THREADS threads (8 by default), until it is killed. With "splice" the
// answer goes from socket to socket with splice(2) through a pipe of 1 MiB per
// thread instead, never through user space: the yardstick of a relay of a
// large body, which no relay through a pipe can pass.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr int kPipeBytes = 1024 * 1024;
constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// "GET http://host:port/path HTTP/1.0..." becomes "GET /path HTTP/1.0..." in
// `out`; returns its length, or 0 when the request has no absolute URL.
size_t originForm(const char* request, size_t size, char* out) {
    const char* space = static_cast<const char*>(std::memchr(request, ' ', size));
    if (space == nullptr) return 0;
    const char* end = request + size;
    const char* scheme = static_cast<const char*>(memmem(space, static_cast<size_t>(end - space), "://", 3));
    if (scheme == nullptr) return 0;
    const char* path = static_cast<const char*>(std::memchr(scheme + 3, '/', static_cast<size_t>(end - scheme - 3)));
    if (path == nullptr) return 0;
    size_t method = static_cast<size_t>(space - request) + 1;
    std::memcpy(out, request, method);
    std::memcpy(out + method, path, static_cast<size_t>(end - path));
    return method + static_cast<size_t>(end - path);
}

// Copies the answer from `upstream` to `client` until the origin closes.
void copyAnswer(int upstream, int client, std::vector<char>& buffer) {
    ssize_t got;
    while ((got = recv(upstream, buffer.data(), buffer.size(), 0)) > 0) {
        if (send(client, buffer.data(), static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
    }
}

// The same through the pipe [readEnd, writeEnd], in the kernel.
void spliceAnswer(int upstream, int client, const int pipe[2]) {
    ssize_t got;
    while ((got = splice(upstream, nullptr, pipe[1], nullptr, kPipeBytes, SPLICE_F_MOVE)) > 0) {
        while (got > 0) {
            ssize_t sent = splice(pipe[0], nullptr, client, nullptr, static_cast<size_t>(got), SPLICE_F_MOVE);
            if (sent <= 0) return;
            got -= sent;
        }
    }
}

void relayForever(int listener, int originPort, bool useSplice) {
    std::vector<char> buffer(kBufferSize);
    std::vector<char> request(kBufferSize);
    const sockaddr_in origin = loopback(originPort);
    int pipe[2] = {-1, -1};
    if (useSplice) {
        if (pipe2(pipe, O_CLOEXEC) != 0) std::abort();
        fcntl(pipe[1], F_SETPIPE_SZ, kPipeBytes);
    }
    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ssize_t got = recv(client, buffer.data(), buffer.size(), 0);
        bool tunnel = got >= 8 && std::memcmp(buffer.data(), "CONNECT ", 8) == 0;
        size_t length = got > 0 && !tunnel ? originForm(buffer.data(), static_cast<size_t>(got), request.data()) : 0;
        int upstream = tunnel || length > 0 ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        bool connected =
            upstream >= 0 && connect(upstream, reinterpret_cast<const sockaddr*>(&origin), sizeof origin) == 0;
        if (connected && tunnel) {
            // The tunnel carries the client's next bytes (the benchmark's one
            // request) up as they are, and the answer down.
            send(client, kEstablished, sizeof kEstablished - 1, MSG_NOSIGNAL);
            got = recv(client, request.data(), request.size(), 0);
            length = got > 0 ? static_cast<size_t>(got) : 0;
        }
        if (connected && length > 0 &&
            send(upstream, request.data(), length, MSG_NOSIGNAL) == static_cast<ssize_t>(length)) {
            if (useSplice) {
                spliceAnswer(upstream, client, pipe);
            } else {
                copyAnswer(upstream, client, buffer);
            }
        }
        if (upstream >= 0) close(upstream);
        close(client);
        if (useSplice) {
            // Whatever a failed move left in the pipe must not reach the next client.
            int waiting = 0;
            if (ioctl(pipe[0], FIONREAD, &waiting) == 0 && waiting > 0) {
                close(pipe[0]);
                close(pipe[1]);
                if (pipe2(pipe, O_CLOEXEC) != 0) std::abort();
                fcntl(pipe[1], F_SETPIPE_SZ, kPipeBytes);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: floor_relay PORT ORIGIN_PORT [THREADS] [splice]\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    int originPort = std::atoi(argv[2]);
    int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    bool useSplice = argc > 4 && std::strcmp(argv[4], "splice") == 0;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0) {
        std::perror("floor_relay: listen");
        return 1;
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back(relayForever, listener, originPort, useSplice);
    for (std::thread& worker : workers) worker.join();
}

// A closed-loop HTTP load generator for the relay benchmark (scripts/bench-relay.sh).
// Each of N client threads sends one request per new connection (HTTP/1.0 with
// "Connection: close"), reads the answer to the close, checks it and starts the
// next one at once, for D seconds or until M requests in all have been started;
// the clients start together once all their threads exist.
// The request target is sent as given: an absolute URL for a proxy, a path for
// an origin. It prints one line of key=value pairs on standard output.
//
// Two other kinds of request:
//  - --post BYTES: a POST whose body of BYTES zero bytes has no declared length;
//    the client ends it by shutting down its sending side, then reads the answer.
//  - --tunnel HOST:PORT: the client first asks the proxy for a CONNECT tunnel to
//    HOST:PORT, expects a 200 answer to it, then sends its GET (with the path
//    target) through the tunnel and reads the origin's answer from it.
//
// An answer counts as good when its status is 200 and its body is exactly as
// long as expected: --length when given, and the answer's Content-Length when it
// has one (both when both are there). Connection, send, time-out and framing
// failures count as errors; each kind is counted by name, and the first one is
// reported on its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeadSize = 64 * 1024;
constexpr size_t kReceiveBufferSize = 256 * 1024;
constexpr uint64_t kDefaultMaxRequests = 10'000'000;

struct Options {
    sockaddr_in address{};
    std::string addressText;
    std::string target;
    std::string hostHeader;
    unsigned clients = 1;
    double seconds = 3.0;
    uint64_t maxRequests = kDefaultMaxRequests;
    std::optional<uint64_t> expectedLength;
    int timeoutSeconds = 10;
    std::optional<uint64_t> postBytes;  // a POST body without a declared length
    std::string tunnelAuthority;        // non-empty: through a CONNECT tunnel to it
};

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr,
                 "relay_load: %s\n"
                 "usage: relay_load --connect IP:PORT --target TARGET [--host HOST] [--clients N]\n"
                 "                  [--seconds D] [--max-requests M] [--length BYTES] [--timeout S]\n"
                 "                  [--post BYTES | --tunnel HOST:PORT]\n"
                 "  TARGET is the request target as sent: http://HOST:PORT/PATH through a proxy,\n"
                 "  /PATH straight to the origin or through a tunnel (the Host header is then the\n"
                 "  connect address, or the tunnel's HOST:PORT).\n",
                 message);
    std::exit(2);
}

uint64_t parseCount(const char* text, const char* what) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') usage(what);
    return value;
}

sockaddr_in parseAddress(const std::string& text) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) usage("--connect needs IP:PORT");
    uint64_t port = parseCount(text.c_str() + colon + 1, "--connect: bad port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (port == 0 || port > 65535 || inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        usage("--connect needs a dotted IPv4 address and a port");
    }
    return address;
}

// The Host header: the authority of an absolute URL, else the tunnel's end,
// else the connect address.
std::string hostOf(const Options& options) {
    const std::string_view scheme = "http://";
    if (options.target.compare(0, scheme.size(), scheme) == 0) {
        size_t start = scheme.size();
        size_t end = options.target.find('/', start);
        return options.target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    if (!options.tunnelAuthority.empty()) return options.tunnelAuthority;
    return options.addressText;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc) usage(("missing value for " + name).c_str());
        const char* value = argv[++i];
        if (name == "--connect") {
            options.addressText = value;
            options.address = parseAddress(value);
        } else if (name == "--target") {
            options.target = value;
        } else if (name == "--host") {
            options.hostHeader = value;
        } else if (name == "--clients") {
            options.clients = static_cast<unsigned>(parseCount(value, "bad --clients"));
        } else if (name == "--seconds") {
            options.seconds = std::atof(value);
        } else if (name == "--max-requests") {
            options.maxRequests = parseCount(value, "bad --max-requests");
        } else if (name == "--length") {
            options.expectedLength = parseCount(value, "bad --length");
        } else if (name == "--timeout") {
            options.timeoutSeconds = static_cast<int>(parseCount(value, "bad --timeout"));
        } else if (name == "--post") {
            options.postBytes = parseCount(value, "bad --post");
        } else if (name == "--tunnel") {
            options.tunnelAuthority = value;
        } else {
            usage(("unknown option " + name).c_str());
        }
    }
    if (options.addressText.empty() || options.target.empty()) usage("--connect and --target are required");
    if (options.clients < 1 || options.clients > 256) usage("--clients must be 1 to 256");
    if (!(options.seconds > 0 && options.seconds <= 600)) usage("--seconds must be above 0 and at most 600");
    if (options.maxRequests < 1) usage("--max-requests must be at least 1");
    if (options.timeoutSeconds < 1) usage("--timeout must be at least 1");
    if (options.postBytes && !options.tunnelAuthority.empty()) usage("--post and --tunnel do not go together");
    if (options.hostHeader.empty()) options.hostHeader = hostOf(options);
    return options;
}

// What one request came to.
struct Outcome {
    const char* error = nullptr;  // nullptr: a good answer
    double latencyMs = 0;         // from before the connect to the end of the answer
    double firstByteMs = 0;       // connect to the first byte of the answer
    uint64_t bodyBytes = 0;
};

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

void setTimeouts(int fd, int seconds) {
    timeval limit{};
    limit.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The parts of an answer's head that the checks need.
struct Head {
    int status = 0;
    std::optional<uint64_t> contentLength;
};

std::optional<Head> parseHead(std::string_view head) {
    Head result;
    size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    size_t blank = statusLine.find(' ');
    if (blank == std::string_view::npos || statusLine.size() < blank + 4) return std::nullopt;
    for (size_t i = blank + 1; i < blank + 4; ++i) {
        if (statusLine[i] < '0' || statusLine[i] > '9') return std::nullopt;
        result.status = result.status * 10 + (statusLine[i] - '0');
    }
    while (lineEnd != std::string_view::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !equalsIgnoringCase(line.substr(0, colon), "Content-Length")) continue;
        std::string value(line.substr(colon + 1));
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        result.contentLength = std::strtoull(value.c_str(), nullptr, 10);
    }
    return result;
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes the bytes of an answer as they arrive: its head is kept until the blank
// line, its body only counted.
class AnswerReader {
public:
    // nullptr while the answer is well formed so far.
    const char* take(const char* data, size_t size, uint64_t& bodyBytes) {
        if (parsed_) {
            bodyBytes += size;
            return nullptr;
        }
        head_.append(data, size);
        size_t end = head_.find("\r\n\r\n");
        if (end == std::string::npos) return head_.size() > kMaxHeadSize ? "head_too_long" : nullptr;
        parsed_ = parseHead(std::string_view(head_).substr(0, end));
        if (!parsed_) return "malformed_head";
        bodyBytes = head_.size() - (end + 4);
        return nullptr;
    }
    // The verdict once the answer has ended at the close.
    const char* finish(const Options& options, uint64_t bodyBytes) const {
        if (!parsed_) return head_.empty() ? "no_answer" : "truncated_head";
        if (parsed_->status != 200) return "status_not_200";
        if (parsed_->contentLength && *parsed_->contentLength != bodyBytes) return "body_length_differs_from_header";
        if (options.expectedLength && *options.expectedLength != bodyBytes) return "body_length_unexpected";
        return nullptr;
    }

private:
    std::string head_;
    std::optional<Head> parsed_;
};

const char* receiveError() {
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? "receive_timeout" : "receive_failed";
}

// Reads the answer to the close, starting with `early`: bytes of it that came
// in before (behind the tunnel's own answer).
const char* readAnswer(int fd, const Options& options, std::vector<char>& buffer, Clock::time_point start,
                       const std::string& early, Outcome& outcome) {
    AnswerReader reader;
    if (!early.empty()) {
        outcome.firstByteMs = millisecondsBetween(start, Clock::now());
        if (const char* error = reader.take(early.data(), early.size(), outcome.bodyBytes)) return error;
    }
    for (;;) {
        ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return receiveError();
        if (count == 0) break;
        if (outcome.firstByteMs == 0) outcome.firstByteMs = millisecondsBetween(start, Clock::now());
        if (const char* error = reader.take(buffer.data(), static_cast<size_t>(count), outcome.bodyBytes)) return error;
    }
    return reader.finish(options, outcome.bodyBytes);
}

// Asks for a tunnel to `authority` and reads the proxy's answer head. Bytes
// that came in behind that head go to `early`.
const char* openTunnel(int fd, const std::string& authority, std::vector<char>& buffer, std::string& early) {
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (!sendAll(fd, request)) return "send_failed";
    std::string head;
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > kMaxHeadSize) return "tunnel_head_too_long";
        ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return receiveError();
        if (count == 0) return "tunnel_closed";
        head.append(buffer.data(), static_cast<size_t>(count));
    }
    std::optional<Head> parsed = parseHead(std::string_view(head).substr(0, end));
    if (!parsed) return "tunnel_malformed_head";
    if (parsed->status != 200) return "tunnel_refused";
    early = head.substr(end + 4);
    return nullptr;
}

// Sends `size` zero bytes, then shuts the sending side down: the end of a body
// that has no declared length.
const char* sendBodyToClose(int fd, uint64_t size, const std::vector<char>& zeros) {
    while (size > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(zeros.size(), size));
        ssize_t count = ::send(fd, zeros.data(), want, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? "body_send_timeout" : "body_send_failed";
        size -= static_cast<uint64_t>(count);
    }
    ::shutdown(fd, SHUT_WR);
    return nullptr;
}

// Everything after the connect: the tunnel if any, the request, its body if
// any, the answer.
const char* exchange(int fd, const Options& options, const std::string& request, std::vector<char>& buffer,
                     const std::vector<char>& zeros, Clock::time_point start, Outcome& outcome) {
    std::string early;
    if (!options.tunnelAuthority.empty()) {
        if (const char* error = openTunnel(fd, options.tunnelAuthority, buffer, early)) return error;
    }
    if (!sendAll(fd, request)) return "send_failed";
    if (options.postBytes) {
        if (const char* error = sendBodyToClose(fd, *options.postBytes, zeros)) return error;
    }
    return readAnswer(fd, options, buffer, start, early, outcome);
}

Outcome runRequest(const Options& options, const std::string& request, std::vector<char>& buffer,
                   const std::vector<char>& zeros) {
    Outcome outcome;
    Clock::time_point start = Clock::now();
    Connection connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection.fd() < 0) {
        outcome.error = "socket_failed";
        return outcome;
    }
    setTimeouts(connection.fd(), options.timeoutSeconds);
    int on = 1;
    setsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&options.address), sizeof options.address) != 0) {
        outcome.error = "connect_failed";
    } else {
        outcome.error = exchange(connection.fd(), options, request, buffer, zeros, start, outcome);
    }
    outcome.latencyMs = millisecondsBetween(start, Clock::now());
    return outcome;
}

struct ClientResults {
    std::vector<double> latenciesMs;  // good requests only
    std::vector<double> firstByteMs;  // good requests only
    uint64_t bodyBytes = 0;  // good requests only
    uint64_t errors = 0;
    const char* firstError = nullptr;
    std::map<std::string, uint64_t> errorsByKind;
};

// The clients start together: each waits at the gate until all threads exist
// and the deadline is set.
struct StartGate {
    std::latch open{1};
    Clock::time_point deadline;  // written before `open` opens, read after
};

void runClient(const Options& options, const std::string& request, StartGate& gate, std::atomic<uint64_t>& started,
               ClientResults& results) {
    std::vector<char> buffer(kReceiveBufferSize);
    std::vector<char> zeros(options.postBytes ? kReceiveBufferSize : 0);
    gate.open.wait();
    const Clock::time_point deadline = gate.deadline;
    while (Clock::now() < deadline && started.fetch_add(1) < options.maxRequests) {
        Outcome outcome = runRequest(options, request, buffer, zeros);
        if (outcome.error) {
            ++results.errors;
            ++results.errorsByKind[outcome.error];
            if (!results.firstError) results.firstError = outcome.error;
            continue;
        }
        results.bodyBytes += outcome.bodyBytes;
        results.latenciesMs.push_back(outcome.latencyMs);
        results.firstByteMs.push_back(outcome.firstByteMs);
    }
}

// Nearest-rank percentile of sorted values; 0 when there are none.
double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

void report(const std::vector<ClientResults>& clients, double elapsedSeconds) {
    std::vector<double> latencies;
    std::vector<double> firstBytes;
    uint64_t bodyBytes = 0;
    uint64_t errors = 0;
    const char* firstError = nullptr;
    std::map<std::string, uint64_t> errorsByKind;
    for (const ClientResults& client : clients) {
        for (const auto& [kind, count] : client.errorsByKind) errorsByKind[kind] += count;
        latencies.insert(latencies.end(), client.latenciesMs.begin(), client.latenciesMs.end());
        firstBytes.insert(firstBytes.end(), client.firstByteMs.begin(), client.firstByteMs.end());
        bodyBytes += client.bodyBytes;
        errors += client.errors;
        if (!firstError) firstError = client.firstError;
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(firstBytes.begin(), firstBytes.end());
    std::string kinds;
    for (const auto& [kind, count] : errorsByKind) {
        kinds += (kinds.empty() ? "" : ",") + kind + ":" + std::to_string(count);
    }
    std::printf(
        "requests=%zu errors=%llu first_error=%s errors_by_kind=%s seconds=%.3f req_per_s=%.1f p50_ms=%.4f p99_ms=%.4f "
        "max_ms=%.4f ttfb_p50_ms=%.4f body_bytes=%llu mb_per_s=%.1f\n",
        latencies.size(), static_cast<unsigned long long>(errors), firstError ? firstError : "none",
        kinds.empty() ? "none" : kinds.c_str(), elapsedSeconds,
        static_cast<double>(latencies.size()) / elapsedSeconds, percentile(latencies, 0.50),
        percentile(latencies, 0.99), latencies.empty() ? 0.0 : latencies.back(), percentile(firstBytes, 0.50),
        static_cast<unsigned long long>(bodyBytes), static_cast<double>(bodyBytes) / elapsedSeconds / 1e6);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    const std::string request = std::string(options.postBytes ? "POST " : "GET ") + options.target +
                                " HTTP/1.0\r\nHost: " + options.hostHeader +
                                "\r\nUser-Agent: relay_load\r\nConnection: close\r\n\r\n";
    std::vector<ClientResults> results(options.clients);
    std::atomic<uint64_t> started{0};
    StartGate gate;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < options.clients; ++i) {
        threads.emplace_back(runClient, std::cref(options), std::cref(request), std::ref(gate), std::ref(started),
                             std::ref(results[i]));
    }
    Clock::time_point start = Clock::now();
    gate.deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    gate.open.count_down();
    for (std::thread& thread : threads) thread.join();
    report(results, std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

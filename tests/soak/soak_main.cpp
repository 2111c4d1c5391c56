// soak: runs the built proxy for a bounded time under mixed traffic and faults
// and checks every answer byte for byte, the proxy's console lines, that its
// memory, file descriptors and threads stay where they were after a warm-up,
// and, at the end, the peak memory that reading a list past the cap takes.
// Everything runs on 127.0.0.1 and is stopped by the soak itself.
//
// Usage: soak [--requests N] [--seconds S] [--seed S] [--clients C]
//             [--warmup N] [--proxy PATH] [--without PARTS] [--quiet-ms MS]
//             [--held-relay] [--no-rss-check] [--trace]
// --without PARTS: leave out some of the traffic (a comma-separated list of
//   clients, index, http11, tunnels, guard; see soak::Features), to soak a proxy
//   that does not have those parts.
// --quiet-ms MS: how long the proxy is left idle before each reading of its
//   figures (35000; 0 reads at once and leaves the resident size unchecked).
// --held-relay: expect the relay that holds every answer to its end (no
//   streaming, no bodiless answers) and send nothing that only the streaming
//   relay handles.
// The last line sums the run up; the exit status is 0 only when every check passed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_copy.h"
#include "proxy/serving/worker_pool.h"
#include "soak/channel_feed.h"
#include "soak/client.h"
#include "soak/origin.h"
#include "soak/traffic.h"
#include "soak/tunnel_peer.h"
#include "soak/wire.h"
#include "support/proxy_process.h"
#include "support/test_sockets.h"

namespace {

using Clock = std::chrono::steady_clock;
using soak::Exchange;

struct Options {
    uint64_t requests = 100000;
    int seconds = 600;
    uint64_t seed = 0;
    int clients = 32;
    uint64_t warmup = 1000;
    std::string proxy = TOVIX_PROXY_BINARY;
    bool heldOnly = false;
    soak::Features features;
    bool trace = false;  // one line per request on standard error
    bool strictResets = true;  // see TrafficOptions::strictResets
    // Sanitizer runtimes keep freed memory (quarantine, shadow pages): there the
    // resident size says nothing about leaks, and only fds and threads are checked.
    bool rssCheck = true;
    // How long the proxy is left idle before its figures are read: its pool
    // lets spare workers go after 30 s idle, so that both readings see the
    // same quiet proxy. 0: read at once; the pool's workers are then those
    // that its peaks started and that have not yet gone, as the pool counts them.
    int quietMs = 35000;
};

// Each wait for the proxy's next bytes; above its own 60-second limits.
constexpr int kClientPatienceMs = 120000;
// Memory may differ this much from the warm-up's figure.
constexpr long kResidentSlackKb = 1024;
// While the proxy reads a list past its 64 MiB cap alone, its resident size
// may rise this much above the quiet figure before: the cap and a margin. A
// list that grows by doubling takes twice the cap for a moment.
constexpr long kListPastCapPeakKb = (64 + 16) * 1024;
// Longest time without an answer from the raw data channel.
constexpr double kMaxChannelGapSeconds = 30;
constexpr size_t kWrongShown = 20;

void say(const std::string& line) {
    std::fputs(("soak: " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "soak: %s\nusage: soak [--requests N] [--seconds S] [--seed S] [--clients C] [--warmup N]"
                 " [--proxy PATH] [--without clients,index,http11,tunnels,guard] [--quiet-ms MS] [--held-relay] [--no-rss-check]"
                 " [--trace]\n",
                 problem);
    std::exit(2);
}

void leaveOut(soak::Features& features, const std::string& list) {
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = std::min(list.find(',', at), list.size());
        const std::string part = list.substr(at, comma - at);
        if (part == "clients") {
            features.concurrency = false;
        } else if (part == "index") {
            features.indexBounds = false;
        } else if (part == "http11") {
            features.http11 = false;
        } else if (part == "tunnels") {
            features.tunnels = false;
        } else if (part == "guard") {
            features.ownPageGuard = false;
        } else {
            usage(("unknown part of the traffic: " + part).c_str());
        }
        at = comma + 1;
    }
}

Options parseOptions(int argc, char** argv) {
    Options options;
    options.seed = std::random_device()() * 65536ull + std::random_device()() % 65536;
    options.seed %= 1000000000000ull;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--held-relay" || name == "--trace") {
            (name == "--trace" ? options.trace : options.heldOnly) = true;
            continue;
        }
        if (name == "--no-rss-check") {
            options.rssCheck = false;
            continue;
        }
        if (i + 1 >= argc) usage(("no value after " + name).c_str());
        const char* value = argv[++i];
        char* end = nullptr;
        unsigned long long number = std::strtoull(value, &end, 10);
        bool numeric = *value != '\0' && *end == '\0';
        if (name == "--proxy") {
            options.proxy = value;
        } else if (name == "--without") {
            leaveOut(options.features, value);
        } else if (!numeric) {
            usage(("not a number: " + std::string(value)).c_str());
        } else if (name == "--requests") {
            options.requests = number;
        } else if (name == "--seconds") {
            options.seconds = static_cast<int>(number);
        } else if (name == "--seed") {
            options.seed = number;
        } else if (name == "--clients") {
            options.clients = static_cast<int>(std::max(1ull, number));
        } else if (name == "--warmup") {
            options.warmup = number;
        } else if (name == "--quiet-ms") {
            options.quietMs = static_cast<int>(number);
        } else {
            usage(("unknown option " + name).c_str());
        }
    }
    return options;
}

// Checks and counts the answers of the run; shared by the client threads.
class Tally {
public:
    Tally(const soak::ChannelFeed& channel, uint64_t seed) : channel_(channel), seed_(seed) {}

    void check(uint64_t index, const Exchange& e, const std::vector<soak::ClientResult>& results, bool warmup) {
        std::string problem;
        for (size_t n = 0; n < results.size() && problem.empty(); ++n) {
            problem = judge(e, results[n], warmup);
            if (!problem.empty() && results.size() > 1) problem = "client " + std::to_string(n + 1) + ": " + problem;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        ++requests_;
        if (e.fault) ++faults_;
        if (!e.errorLine.empty()) expectedErrors_.insert(e.errorLine);
        if (problem.empty()) return;
        ++wrong_;
        if (details_.size() < kWrongShown) {
            details_.push_back("request #" + std::to_string(index) + " (seed " + std::to_string(seed_) + ", " + e.kind +
                               "): " + problem);
        }
    }

    void startMainPhase() {
        std::lock_guard<std::mutex> guard(mutex_);
        mainStart_ = Clock::now();
        lastChannelAnswer_ = mainStart_;
        mainStarted_ = true;
    }
    // The longest time of the main phase without an answer from the channel.
    double channelGapSeconds(Clock::time_point end) {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::max(maxGap_, std::chrono::duration<double>(end - lastChannelAnswer_).count());
    }

    // Read while the client threads count: each under the lock they count under.
    uint64_t requests() const { return underLock(requests_); }
    uint64_t faults() const { return underLock(faults_); }
    uint64_t wrong() const { return underLock(wrong_); }
    uint64_t channelAnswers() const { return underLock(channelAnswers_); }
    int lastChannelFrame() const { return underLock(lastChannelFrame_); }
    std::vector<std::string> details() const { return underLock(details_); }
    std::multiset<std::string> expectedErrors() const { return underLock(expectedErrors_); }

private:
    template <typename T>
    T underLock(const T& value) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return value;
    }
    // Empty when the answer is right; else what is wrong with it.
    std::string judge(const Exchange& e, const soak::ClientResult& r, bool warmup) {
        using Expect = Exchange::Expect;
        if (!r.connected) return "could not connect to the proxy";
        if (r.timedOut && e.expect != Expect::kAnything) {
            return "the proxy neither answered nor closed within " + std::to_string(kClientPatienceMs / 1000) + " s";
        }
        switch (e.expect) {
            case Expect::kExact:
                return r.received == e.expected ? std::string() : soak::describeDifference(e.expected, r.received);
            case Expect::kNothing:
                return r.received.empty() ? std::string() : soak::describeDifference(std::string(), r.received);
            case Expect::kError:
                if (e.errorOrNothing && r.received.empty()) return std::string();
                return judgeErrorAnswer(e.errorStatus, r.received);
            case Expect::kStrictPart:
                if (r.received.size() < e.expected.size() && e.expected.compare(0, r.received.size(), r.received) == 0) {
                    return std::string();
                }
                return "more than, or other than, the part of the answer that the origin sent: " +
                       soak::describeDifference(e.expected, r.received);
            case Expect::kChannelList:
                return judgeChannelAnswer(e, r.received, warmup);
            case Expect::kAnything:
                return std::string();
        }
        return "unknown expectation";
    }

    // The proxy's short error answer: its head exactly, its cause on one line.
    static std::string judgeErrorAnswer(int status, const std::string& received) {
        size_t headEnd = received.find("\r\n\r\n");
        std::string body = headEnd == std::string::npos ? std::string() : received.substr(headEnd + 4);
        std::string expected = soak::errorAnswer(status, body);
        if (received != expected) return soak::describeDifference(expected, received);
        if (body.size() < 2 || body.find('\n') != body.size() - 1) return "the cause is not one line: " + body;
        return std::string();
    }

    std::string judgeChannelAnswer(const Exchange& e, const std::string& received, bool warmup) {
        size_t headEnd = received.find("\r\n\r\n");
        std::string body = headEnd == std::string::npos ? std::string() : received.substr(headEnd + 4);
        if (received != soak::textReply(body)) return soak::describeDifference(soak::textReply(body), received);
        int frame = channel_.frameOf(body);
        if (frame < 0) {
            if (e.warmupYpListAllowed && body == channel_.ypList()) return std::string();
            return "a list that the raw data channel never sent" +
                   std::string(body == channel_.ypList() ? " (the YP's own list: the stream handle was lost)" : "");
        }
        std::lock_guard<std::mutex> guard(mutex_);
        ++channelAnswers_;
        lastChannelFrame_ = std::max(lastChannelFrame_, frame);
        if (!warmup && mainStarted_) {
            auto now = Clock::now();
            maxGap_ = std::max(maxGap_, std::chrono::duration<double>(now - lastChannelAnswer_).count());
            lastChannelAnswer_ = now;
        }
        return std::string();
    }

    const soak::ChannelFeed& channel_;
    const uint64_t seed_;
    mutable std::mutex mutex_;
    uint64_t requests_ = 0;
    uint64_t faults_ = 0;
    uint64_t wrong_ = 0;
    uint64_t channelAnswers_ = 0;
    int lastChannelFrame_ = 0;
    std::vector<std::string> details_;
    std::multiset<std::string> expectedErrors_;
    bool mainStarted_ = false;
    Clock::time_point mainStart_;
    Clock::time_point lastChannelAnswer_;
    double maxGap_ = 0;
};

// Runs requests [from, to) on `clients` threads until done or `deadline`.
void runPhase(soak::Traffic& traffic, Tally& tally, uint16_t proxyPort, const fake::ProxyProcess& proxy,
              const Options& options,
              uint64_t from, uint64_t to, Clock::time_point deadline, bool warmup) {
    std::atomic<uint64_t> next{from};
    auto lastReport = std::make_shared<std::atomic<int64_t>>(0);
    auto started = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < options.clients; ++c) {
        clients.emplace_back([&] {
            for (;;) {
                uint64_t index = next.fetch_add(1);
                if (index >= to || Clock::now() >= deadline) return;
                Exchange exchange = traffic.make(index, warmup);
                auto began = Clock::now();
                std::vector<soak::ClientResult> results = soak::runExchange(proxyPort, exchange, kClientPatienceMs);
                if (options.trace) {
                    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
                    std::fprintf(stderr, "soak: #%llu %ld ms %zu B: %s\n", static_cast<unsigned long long>(index), ms,
                                 results[0].received.size(), exchange.kind.c_str());
                }
                tally.check(index, exchange, results, warmup);
                int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
                int64_t last = lastReport->load();
                if (seconds >= last + 10 && lastReport->compare_exchange_strong(last, seconds)) {
                    fake::ProcessFigures now = proxy.figures();
                    say(std::to_string(tally.requests()) + " requests, " + std::to_string(tally.faults()) + " faults, " +
                        std::to_string(tally.wrong()) + " wrong answers so far; RSS " + std::to_string(now.residentKb) +
                        " kB");
                }
            }
        });
    }
    for (auto& client : clients) client.join();
}

std::string statusPage(uint16_t proxyPort) {
    Exchange status;
    status.send = "GET /?status HTTP/1.0\r\n\r\n";
    return soak::runExchange(proxyPort, status, kClientPatienceMs)[0].received;
}

// The first number after `field` on the status page; -1 when the page has no such line.
int statusFigure(const std::string& page, const std::string& field) {
    size_t at = page.find(field);
    if (at == std::string::npos) return -1;
    at = page.find_first_of("0123456789", at + field.size());
    return at == std::string::npos ? -1 : std::atoi(page.c_str() + at);
}

int statusFigure(uint16_t proxyPort, const std::string& field) { return statusFigure(statusPage(proxyPort), field); }

// The pool's figures on the status page (the worker serving the page included).
struct PoolFigures {
    int workers = -1;   // threads of the pool now, busy or idle
    int mostBusy = -1;  // busy at once, the most since the start
    int gone = -1;      // workers that have left the pool since the start

    bool operator==(const PoolFigures&) const = default;
};

PoolFigures poolFigures(uint16_t proxyPort) {
    const std::string page = statusPage(proxyPort);
    return {statusFigure(page, "threads now"), statusFigure(page, "most serving at once"),
            statusFigure(page, "gone since start")};
}

struct Reading {
    fake::ProcessFigures stats;
    PoolFigures pool;

    // Threads that are not the pool's workers: the main thread, the signal
    // watcher, stream handles' receive threads, and any thread that leaked.
    int threadsOutsideThePool() const { return stats.threads - pool.workers; }
    bool sameCounts(const Reading& other) const {
        return stats.threads == other.stats.threads && stats.handles == other.stats.handles && pool == other.pool;
    }
};

// The process's figures, then the pool's: /proc is read before the status
// page is asked for, since the asking connection's socket closes a moment
// after its answer has ended.
Reading readFigures(uint16_t proxyPort, const fake::ProxyProcess& proxy) {
    Reading reading;
    reading.stats = proxy.figures();
    reading.pool = poolFigures(proxyPort);
    return reading;
}

// Waits until the proxy has finished every connection of the traffic (up to
// its own 60-second limits), leaves it idle for `quietMs`, then reads its figures.
Reading settleAndMeasure(uint16_t proxyPort, const fake::ProxyProcess& proxy, int quietMs,
                         std::vector<std::string>& failures) {
    const auto deadline = Clock::now() + std::chrono::seconds(75);
    int inService = statusFigure(proxyPort, "in service now");
    while (inService > 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        inService = statusFigure(proxyPort, "in service now");
    }
    if (inService > 1) {
        failures.push_back(std::to_string(inService - 1) + " connections still in service long after the traffic ended");
    }
    if (quietMs > 0) say("idle for " + std::to_string(quietMs / 1000) + " s before the figures are read");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(300, quietMs)));
    // A connection's sockets may close a moment after it left the count, and a
    // worker's thread ends a moment after it left the pool: the figures count
    // once two readings in a row agree.
    Reading reading = readFigures(proxyPort, proxy);
    for (int tries = 0; tries < 40; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        Reading again = readFigures(proxyPort, proxy);
        if (again.sameCounts(reading)) break;
        reading = again;
    }
    return reading;
}

// Asks for the list past the cap, without and with its length, one request
// at a time on the quiet proxy, and checks each answer and the peak resident
// size that reading it took.
void checkListPastCapPeak(soak::Traffic& traffic, uint16_t proxyPort, fake::ProxyProcess& proxy, uint64_t seed,
                          std::vector<std::string>& failures) {
    for (bool declared : {false, true}) {
        const Exchange e = traffic.listPastCap(declared, seed);
        const long quietKb = proxy.figures().residentKb;
        if (!proxy.resetPeakResident()) {
            say("the peak resident size while a list past the cap is read is not checked: it cannot be reset");
            return;
        }
        const std::string received = soak::runExchange(proxyPort, e, kClientPatienceMs)[0].received;
        const long peakKb = proxy.figures().peakResidentKb;
        say("a list past the cap (" + std::string(declared ? "with" : "without") + " its length) read alone: RSS " +
            std::to_string(quietKb) + " kB, peak " + std::to_string(peakKb) + " kB");
        if (received != e.expected) failures.push_back("a wrong answer for a list past the cap read alone");
        if (peakKb - quietKb > kListPastCapPeakKb) {
            failures.push_back("reading a list past the cap took " + std::to_string((peakKb - quietKb) / 1024) +
                               " MiB, more than the cap and a margin");
        }
    }
}

std::string describe(const Reading& reading) {
    return "RSS " + std::to_string(reading.stats.residentKb) + " kB, " + std::to_string(reading.stats.handles) + " " + fake::kHandlesName +
           (reading.stats.pipes >= 0 ? " (" + std::to_string(reading.stats.pipes) + " pipes)" : std::string()) + ", " +
           std::to_string(reading.stats.threads) + " threads, of which " + std::to_string(reading.pool.workers) +
           " workers (at most " + std::to_string(reading.pool.mostBusy) + " busy at once, " +
           std::to_string(reading.pool.gone) + " gone)";
}

// A new worker starts only when every other one is busy, so the pool holds no
// more than its busiest moment needed (and its reserve).
bool poolWithinItsBusiestMoment(const PoolFigures& pool) {
    return pool.workers <= std::max<int>(kReserveWorkers, pool.mostBusy + 1);
}

bool isKnownConsoleLine(const std::string& line) {
    static const std::set<std::string> known = {"tovix_proxy startup.", "tovix_proxy terminated.",
                                                "Returned YP data.",    "Returned YP cache.",
                                                "Returned Tovix data.", "index.txt get failure."};
    // A client that resets before the proxy looks at it leaves no address to print.
    return known.count(line) > 0 || line.rfind("Incoming from ", 0) == 0;
}

bool hasSanitizerReport(const std::string& text) {
    return text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    const auto start = Clock::now();
    // The traffic stops early enough to leave time for the checks and the stop.
    const auto reserve = std::chrono::seconds(std::min(20, options.seconds / 5));
    const auto deadline = start + std::chrono::seconds(options.seconds) - reserve;
    say("seed " + std::to_string(options.seed) + " (repeat with --seed " + std::to_string(options.seed) + "), up to " +
        std::to_string(options.requests) + " requests in " + std::to_string(options.seconds) + " s, " +
        std::to_string(options.clients) + " clients, proxy " + options.proxy +
        (options.heldOnly ? ", held relay" : ""));
    // Where the system cannot tell a reset from an orderly close, a body
    // without a length cut by a reset cannot be told from a whole one.
    const std::string noResets = fake::whyResetsLookOrderly();
    if (!noResets.empty()) say("resets inside bodies without a length left out: " + noResets);

    soak::SoakOrigin origin;
    soak::TunnelPeer tunnelPeer;
    soak::YpSet yps;
    soak::ChannelFeed channel(options.seed, 100, 30, std::chrono::seconds(options.seconds + 60));
    uint16_t proxyPort = 0;
    auto proxy = fake::ProxyProcess::startProxy(channel.peercastAddress(), &proxyPort, {}, options.proxy);
    channel.start();

    soak::TrafficOptions trafficOptions;
    trafficOptions.seed = options.seed;
    trafficOptions.requests = options.requests;
    trafficOptions.heldOnly = options.heldOnly;
    trafficOptions.features = options.features;
    trafficOptions.strictResets = options.strictResets && noResets.empty();
    soak::Traffic traffic(trafficOptions, origin, tunnelPeer, channel, yps, proxyPort);
    Tally tally(channel, options.seed);

    const uint64_t warmup = std::min(options.warmup, options.requests);
    runPhase(traffic, tally, proxyPort, *proxy, options, 0, warmup, deadline, true);
    std::vector<std::string> failures;
    const Reading beforeReading = settleAndMeasure(proxyPort, *proxy, options.quietMs, failures);
    const fake::ProcessFigures& before = beforeReading.stats;
    say("after the warm-up of " + std::to_string(tally.requests()) + " requests: " + describe(beforeReading));
    tally.startMainPhase();
    runPhase(traffic, tally, proxyPort, *proxy, options, warmup, options.requests, deadline, false);
    const double channelGap = tally.channelGapSeconds(Clock::now());
    const Reading afterReading = settleAndMeasure(proxyPort, *proxy, options.quietMs, failures);
    if (options.trace) {
        Exchange status;
        status.send = "GET /?status HTTP/1.0\r\n\r\n";
        std::fprintf(stderr, "%s\n", soak::runExchange(proxyPort, status, kClientPatienceMs)[0].received.c_str());
    }
    const fake::ProcessFigures& after = afterReading.stats;
    say("after the traffic: " + describe(afterReading));
    if (options.rssCheck && options.features.indexBounds) {
        checkListPastCapPeak(traffic, proxyPort, *proxy, options.seed, failures);
    }
    if (tally.requests() < options.requests) {
        say("the time limit ended the traffic after " + std::to_string(tally.requests()) + " of " +
            std::to_string(options.requests) + " requests");
    }
    // Stop the proxy the way a user does.
    Exchange quit;
    quit.send = "GET /?quit HTTP/1.0\r\n\r\n";
    soak::runExchange(proxyPort, quit, kClientPatienceMs);
    int status = proxy->waitForExit(60000);
    channel.stop();
    if (status != 0) failures.push_back("the proxy did not end with status 0 after /?quit (status " + std::to_string(status) + ")");

    for (const std::string& detail : tally.details()) say("wrong answer: " + detail);
    for (const std::string& problem : origin.problems()) say("wrong request: " + problem);
    for (const std::string& problem : tunnelPeer.problems()) say("wrong tunnel: " + problem);
    for (const std::string& problem : yps.paths.problems()) say("wrong download: " + problem);
    const uint64_t wrong = tally.wrong() + static_cast<uint64_t>(origin.problemCount()) +
                           static_cast<uint64_t>(tunnelPeer.problemCount()) +
                           static_cast<uint64_t>(yps.paths.problemCount());
    if (wrong > 0) failures.push_back(std::to_string(wrong) + " wrong answers");

    std::multiset<std::string> errors = tally.expectedErrors();
    int unexpected = 0;
    int withoutAddress = 0;
    bool terminated = false;
    for (const std::string& line : proxy->stdoutLines()) {
        terminated = terminated || line == "tovix_proxy terminated.";
        if (line == "Incoming from 0.0.0.0:0") ++withoutAddress;
        if (line.rfind("Error: ", 0) == 0 || line.rfind("Refused ", 0) == 0) {
            auto found = errors.find(line);
            if (found != errors.end()) {
                errors.erase(found);
                continue;
            }
        } else if (isKnownConsoleLine(line)) {
            continue;
        }
        if (++unexpected <= 10) say("unexpected console line: " + line);
    }
    if (unexpected > 0) failures.push_back(std::to_string(unexpected) + " unexpected console lines");
    if (withoutAddress > 0) {
        say(std::to_string(withoutAddress) + " connections were gone before the proxy read their address "
            "(\"Incoming from 0.0.0.0:0\")");
    }
    for (const std::string& missing : errors) say("missing console line: " + missing);
    if (!errors.empty()) failures.push_back(std::to_string(errors.size()) + " expected \"Error:\" or \"Refused\" lines missing");
    if (!terminated) failures.push_back("no \"tovix_proxy terminated.\" line");
    const std::string errText = proxy->stderrText();
    if (!errText.empty()) {
        say("the proxy wrote on standard error:\n" + errText.substr(0, 4000));
        failures.push_back(hasSanitizerReport(errText) ? "a sanitizer report" : "output on standard error");
    }

    if (options.quietMs == 0 && options.rssCheck) {
        say("resident memory not checked: read without a quiet moment, it counts the spare workers' memory");
    }
    if (options.rssCheck && options.quietMs > 0 && after.residentKb - before.residentKb > kResidentSlackKb) {
        failures.push_back("resident memory grew by more than 1 MiB");
    }
    // Pipes apart: each worker that has moved bytes in the kernel keeps its
    // own until it goes idle, so their number follows the pool's, within the
    // process's bound (and the proxy's standard output and error).
    if (before.handles < 0) {
        say(std::string("open ") + fake::kHandlesName + " not checked: this system does not count them");
    } else if (after.handles - std::max(after.pipes, 0) != before.handles - std::max(before.pipes, 0)) {
        failures.push_back(std::string("the number of open ") + fake::kHandlesName + " other than pipes changed");
    }
    if (after.pipes > 2 * kMaxOpenPipes + 3) failures.push_back("more pipes open than the proxy's bound");
    // The threads outside the pool stay as they were. The pool's workers: after
    // the quiet time, the reserve at both readings; read at once, those that
    // its busiest moment started and their idle time has not yet let go (how
    // many have gone by then depends on how long the traffic took), never more.
    const bool poolShown = beforeReading.pool.workers >= 0 && afterReading.pool.workers >= 0;
    if (!poolShown) say("the proxy's status page shows no workers: only the threads after a quiet time are checked");
    if (poolShown && afterReading.threadsOutsideThePool() != beforeReading.threadsOutsideThePool()) {
        failures.push_back("the number of threads outside the worker pool changed (" +
                           std::to_string(beforeReading.threadsOutsideThePool()) + "→" +
                           std::to_string(afterReading.threadsOutsideThePool()) + ")");
    }
    if (poolShown &&
        (!poolWithinItsBusiestMoment(beforeReading.pool) || !poolWithinItsBusiestMoment(afterReading.pool))) {
        failures.push_back("the pool holds more workers than its busiest moment needed");
    }
    if (options.quietMs > 0 && after.threads != before.threads) failures.push_back("the number of threads changed");

    const soak::ChannelFeed::Stats feed = channel.stats();
    say("raw data channel: " + std::to_string(feed.framesSent) + " frames sent, " + std::to_string(feed.framesFlipped) +
        " with a flipped byte, " + std::to_string(tally.channelAnswers()) + " answers from it (newest frame " +
        std::to_string(tally.lastChannelFrame()) + "), " + std::to_string(feed.streamRequests) +
        " stream connections, " + std::to_string(feed.sessionExchanges) + " session-id exchanges, " +
        std::to_string(feed.trackerConnections) + " tracker connections; longest wait for it " +
        std::to_string(static_cast<int>(channelGap)) + " s");
    if (feed.streamRequests != 1 || feed.trackerConnections != 1) {
        failures.push_back("the stream handle did not survive (it connected more than once)");
    }
    if (tally.channelAnswers() == 0) failures.push_back("no answer came from the raw data channel");
    if (tally.requests() > warmup && channelGap > kMaxChannelGapSeconds) {
        failures.push_back("the raw data channel went unserved for " + std::to_string(static_cast<int>(channelGap)) + " s");
    }
    say("origin served " + std::to_string(origin.requestsServed()) + " relayed requests (" +
        std::to_string(origin.requestsServedOverIpv6()) + " over IPv6); " + std::to_string(tunnelPeer.tunnelsServed()) +
        " tunnels; " + std::to_string(yps.paths.groupDownloads()) + " downloads for clients asking together; run took " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()) + " s");
    for (const std::string& failure : failures) say("FAILED: " + failure);

    say(std::to_string(tally.requests()) + " requests, " + std::to_string(tally.faults()) + " faults, " +
        std::to_string(wrong) + " wrong answers, RSS " + std::to_string(before.residentKb) + "→" +
        std::to_string(after.residentKb) + " kB, " + fake::kHandlesName + " " + std::to_string(before.handles) + "→" +
        std::to_string(after.handles) + ", threads " + std::to_string(before.threads) + "→" + std::to_string(after.threads) + ", clients " +
        std::to_string(options.clients) + ", seed " +
        std::to_string(options.seed));
    return failures.empty() ? 0 : 1;
}

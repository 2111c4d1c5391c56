/*
 * Builds each soak exchange from its index number. make derives a random stream of its own from
 * the seed and the index, then picks a kind of traffic from fixed bands of a 0–999 draw. The
 * result is an Exchange: the bytes the client sends, the answer it expects, and how the client
 * ends the connection. Relay and tunnel cases are handed to the origin and to the tunnel peer with
 * add, so that they know what to answer. Faulty requests use ids the origin was never given. The
 * features and heldOnly in the options narrow the mix, and the shared counters freshUsed_ and
 * keptGroups_ cap how many new lists the proxy is made to keep.
 */
#include "soak/traffic.h"

#include <algorithm>

#include "soak/wire.h"

namespace soak {

namespace {

constexpr size_t kMiB = 1024 * 1024;
// The largest body size pickSize can return, and the size of the forced 4 MiB relays.
constexpr size_t kLargest = 4 * kMiB;
// The proxy's line limit: a request line or header line this long or longer ends the connection.
constexpr size_t kLineLimit = 4096;
// Index URLs that succeed, asked for in turn: the cache keeps each for 600 s.
constexpr uint64_t kRotatingGoodUrls = 64;
// The slow YP's pauses (100 ms to 1.5 s) and the good lists behind each.
constexpr uint64_t kSlowPauses = 15;
// Together with the 15 pauses this gives 120 slow URLs that succeed, and the warm-up fills every
// one of them.
constexpr uint64_t kSlowGoodLists = 8;
// The warm-up's first request that fills the cache.
constexpr uint64_t kFirstCacheFill = 10;
// Groups of clients asking for one new URL that succeeds, at most: the cache
// keeps each for 600 s and its record for 1,200 s, longer than most runs, so
// past this number the groups ask for URLs that fail (and leave nothing).
constexpr uint64_t kMaxKeptGroups = 64;

// A value in [0, n) taken by modulo from the next random number; n must not be zero.
uint64_t pick(uint64_t& random, uint64_t n) { return nextRandom(random) % n; }

// The slow YP's pause for a step below kSlowPauses, in milliseconds, as its path gives it.
std::string slowPause(uint64_t pauseStep) { return std::to_string(100 + 100 * pauseStep); }

// Body sizes from 0 B to 4 MiB, most of them small; exactly 1 MiB, the edge
// of the held answer, is left out.
size_t pickSize(uint64_t& random) {
    // 10% of draws are empty, 55% are 1–4096 B, 25% are 4097–65535 B and 7% are 64 KiB to 1 MiB -
    // 1. The last 3% run from 1 MiB + 2 to exactly 4 MiB, so neither 1 MiB nor 1 MiB + 1 ever
    // occurs.
    uint64_t r = pick(random, 1000);
    if (r < 100) return 0;
    if (r < 650) return 1 + pick(random, 4096);
    if (r < 900) return 4097 + pick(random, 60 * 1024);
    if (r < 970) return 64 * 1024 + pick(random, kMiB - 64 * 1024);
    return kMiB + 2 + pick(random, kLargest - kMiB - 1);
}

std::string lengthText(uint64_t& random, size_t size) {
    // One value in ten gets leading zeros, so a size of 512 becomes " 000512"; the others become "
    // 512".
    return (pick(random, 10) == 0 ? " 000" : " ") + std::to_string(size);
}

// Lines differ by n in the name, in the second field's last digits and in the address, so a list
// built with the same tag and count always has the same bytes.
std::string ypList(const std::string& tag, int lines) {
    std::string list;
    for (int n = 0; n < lines; ++n) {
        list += channelLine(tag + std::to_string(n), "0123456789ABCDEF0123456789ABCD" + std::to_string(10 + n),
                            "198.51.100." + std::to_string(n + 1) + ":7144", "talk", tag + " channel", "FLV");
    }
    return list;
}

// The readable kind of a relay case, assembled from its fields, so that a failing exchange names
// exactly what was asked.
std::string describe(const RelayCase& c) {
    std::string text = "relay " + c.method + (c.loopPrefix.empty() ? "" : " through the proxy's own URL") +
                       (c.prefixed ? " prefixed" : " absolute") + " " + c.version + " to " + c.urlHost;
    if (hasRequestBody(c)) {
        text += ", request body " + std::to_string(c.requestBodySize) + " B" +
                (c.requestChunked ? " chunked" : c.declaredLength.empty() ? " to the half-close" : " declared");
    }
    if (c.expectContinue == RelayCase::Continue::kOriginSends100) text += ", Expect: 100-continue, the origin sends 100";
    if (c.expectContinue == RelayCase::Continue::kOriginAnswersEarly) text += ", Expect: 100-continue, the origin answers early";
    if (c.answerDelayMs > 0) text += ", origin answers after " + std::to_string(c.answerDelayMs) + " ms";
    text += "; answer \"" + c.statusLine + "\"" + (c.interim.empty() ? "" : " after \"" + c.interim + "\"");
    if (c.bodiless) return text + ", no body";
    return text + ", " + std::to_string(c.answerBodySize) + " B" +
           (c.answerChunked ? " chunked" : c.answerDeclared ? " declared" : " to the close");
}

// An origin that answers an Expect early sends a final answer at once; one
// that sends 100 sends no other interim answer.
void settleContinue(RelayCase& c) {
    // An origin that sends the 100 sends no other interim answer, so any interim drawn earlier is
    // dropped.
    if (c.expectContinue == RelayCase::Continue::kOriginSends100) c.interim.clear();
    if (c.expectContinue != RelayCase::Continue::kOriginAnswersEarly) return;
    c.interim.clear();
    // The early answer replaces the drawn status, framing and headers with a declared 417. Its
    // body is id % 64 bytes long, so id 130 gives 2 bytes. Every other answer header, X-Soak-Id
    // included, is dropped.
    c.statusLine = "HTTP/1.1 417 Expectation Failed";
    c.bodiless = false;
    c.answerChunked = false;
    c.answerDeclared = true;
    c.answerBodySize = c.id % 64;
    c.answerHeaders = {{"Server", " soak-origin"}, {"Content-Length", " " + std::to_string(c.answerBodySize)}};
}

// Fixed index URLs: each is downloaded once (the cache) or, for the failing
// YPs, at every request.
const struct {
    // An index into the array of YPs built in the Traffic constructor; the order must match that
    // array and the kinds list.
    int yp;  // 0 plain, 1 gzip, 2 short body, 3 missing, 4 cut
    const char* path;
} kIndexPaths[] = {
    {0, "/index.txt"}, {0, "/yp/index.txt"}, {0, "/index.txt?cached=1"}, {1, "/index.txt"}, {1, "/index.txt.gz"},
    {2, "/index.txt"}, {3, "/index.txt"},    {3, "/index.txt?a=1"},      {4, "/index.txt"}, {4, "/list/index.txt"},
};

}  // namespace

// The tag and line count of each list here must match the expected bodies rebuilt for yp 0–2 in
// the Traffic constructor.
YpSet::YpSet()
    : plain(ypList("plain", 6)),
      gzip(ypList("gzip", 12), fake::FakeYp::Mode::kGzipWithName),
      shortBody(ypList("short", 3), fake::FakeYp::Mode::kTruncated),
      missing(std::string(), fake::FakeYp::Mode::kNotFound),
      cut(ypList("cut", 20), fake::FakeYp::Mode::kTruncatedDeflate),
      paths(ypList("paths", 3)) {}

Traffic::Traffic(const TrafficOptions& options, SoakOrigin& origin, TunnelPeer& tunnelPeer, ChannelFeed& channel,
                 const YpSet& yps, uint16_t proxyPort)
    : options_(options),
      origin_(origin),
      tunnelPeer_(tunnelPeer),
      channel_(channel),
      yps_(yps),
      proxyPort_(proxyPort),
      // Every fresh download that succeeds is kept for 600 s (for good by a
      // proxy without bounded index memory); a few hundred of them stay well
      // inside the memory check, however long the run.
      maxFresh_(std::clamp<uint64_t>(options.requests / 400, 10, 250)) {
    // Indexed by the yp number in kIndexPaths, so the order here must follow that numbering.
    const fake::FakeYp* all[] = {&yps.plain, &yps.gzip, &yps.shortBody, &yps.missing, &yps.cut};
    const char* kinds[] = {"index, plain YP", "index, gzip YP", "index, YP closing before its declared length",
                           "index, YP answering 404", "index, YP closing inside the gzip data"};
    for (const auto& entry : kIndexPaths) {
        const fake::FakeYp* yp = all[entry.yp];
        // YPs 0–2 expect the same list their YP was given, rebuilt from the same tag and count.
        // The 404 YP and the YP cut inside its gzip data expect an empty body.
        std::string body = entry.yp <= 2 ? ypList(entry.yp == 0 ? "plain" : entry.yp == 1 ? "gzip" : "short",
                                                  entry.yp == 0 ? 6 : entry.yp == 1 ? 12 : 3)
                                         : std::string();
        indexTargets_.push_back(IndexTarget{yp, entry.path, body, std::string(kinds[entry.yp]) + " " + entry.path});
    }
}

Exchange Traffic::make(uint64_t index, bool warmup) {
    // The stream depends only on the seed and the index, so one seed always gives the same
    // exchange for an index, whatever order make is called in.
    uint64_t random = options_.seed ^ (index * 0xD1B54A32D192ED03ull);
    nextRandom(random);
    const Features& has = options_.features;
    // Indices 0–9 have fixed kinds in every run. When a feature is off, indices 6–9 fall through
    // to the random draw below.
    if (index == 0) return channelIndex(random, true);
    if (index <= 5) return relay(index, random, static_cast<int>(index));
    // The largest of the new traffic in the warm-up too, before memory is first measured.
    if (index == 6 && has.indexBounds) return pastLimitIndex(random, "/huge/index.txt");
    if (index == 7 && has.http11) return pastLimitIndex(random, "/endless/index.txt");
    if (index == 8 && has.http11) return endlessRequest(index, random);
    if (index == 9 && has.tunnels) return tunnel(index, random);
    // The warm-up asks once for every list that the cache keeps through a
    // run, so that the memory read after it already holds them all.
    if (warmup && has.indexBounds && index >= kFirstCacheFill) {
        uint64_t fill = index - kFirstCacheFill;
        if (fill < kRotatingGoodUrls) return rotatingGoodIndex(fill, random);
        fill -= kRotatingGoodUrls;
        if (has.concurrency && fill < kSlowPauses * kSlowGoodLists) {
            return slowGoodIndex(fill / kSlowGoodLists, fill % kSlowGoodLists, random);
        }
    }
    // The bands are: below 440 relays, 440–639 fixed and channel indexes, 640–669 index kinds with
    // bounds, 670–694 local requests, 695–734 tunnels, 735–744 idle clients, 745–794 origin
    // faults, 795–809 framing and endless heads. Everything above, and 795–809 without http11,
    // goes to client faults.
    uint64_t r = pick(random, 1000);
    if (r < 440) return relay(index, random, 0);
    if (r < 640) {
        // Three in ten index draws ask for the channel's list instead of a fixed target.
        if (pick(random, 10) < 3) return channelIndex(random, warmup);
        return this->index(random, indexTargets_[pick(random, indexTargets_.size())]);
    }
    if (r < 645) return has.indexBounds ? distinctIndex(index, random) : freshIndex(index, random);
    if (r < 670) {
        if (!has.indexBounds) return relay(index, random, 0);
        // 645–661 give distinct URLs and 662 a group. 663 has no branch of its own and reaches the
        // slow case below, as does 665 without http11.
        if (r < 662) return distinctIndex(index, random);
        if (r == 662) return groupIndex(index, random);
        if (r == 664) return pastLimitIndex(random, pick(random, 4) ? "/huge/index.txt" : "/huge/declared/index.txt");
        if (r == 665 && has.http11) return pastLimitIndex(random, "/endless/index.txt");
        return has.concurrency ? slowIndex(index, random) : distinctIndex(index, random);
    }
    if (r < 695) return local(index, random);
    if (r < 735) {
        if (!has.tunnels) return relay(index, random, 0);
        // Draws 695–729 give a working tunnel and 730–734 give a refused one.
        return r < 730 ? tunnel(index, random) : tunnelFault(index, random);
    }
    if (r < 745) return has.concurrency ? idleClient(index, random) : relay(index, random, 0);
    if (r < 795) return relayFault(index, random);
    // Draws 795–799 give framing faults and 800–809 give endless request heads.
    if (r < 810 && has.http11) return r < 800 ? framingFault(index, random) : endlessRequest(index, random);
    return clientFault(index, random);
}

// forced: 0 none; 1 GET 4 MiB declared; 2 GET 4 MiB to the close; 3 POST
// 4 MiB declared; 4 POST 4 MiB to the half-close; 5 GET 1 MiB - 1 to the close.
RelayCase Traffic::relayCase(uint64_t index, uint64_t& random, int forced) {
    RelayCase c;
    c.id = index;
    c.originPort = origin_.port();
    // Every HTTP/1.1-only feature below, such as extra methods, chunked bodies and lowercase
    // length lines, is gated on this.
    c.ordered = options_.features.http11;
    uint64_t m = pick(random, 100);
    if (forced > 0) {
        // Forced cases 3 and 4 are POSTs and the rest are GETs.
        c.method = forced == 3 || forced == 4 ? "POST" : "GET";
    } else if (options_.heldOnly) {
        c.method = m < 55 ? "GET" : "POST";
    } else if (!c.ordered) {
        c.method = m < 50 ? "GET" : m < 85 ? "POST" : "HEAD";
    } else {
        static const char* const kMethods[] = {"PUT", "PATCH", "DELETE", "PROPFIND"};
        // Draws 78–99 cycle through the four extra methods: m = 83 gives index 1, which is PATCH.
        c.method = m < 40 ? "GET" : m < 68 ? "POST" : m < 78 ? "HEAD" : kMethods[(m - 78) % 4];
    }
    c.prefixed = pick(random, 100) < 40;
    c.urlHost = pick(random, 10) == 0 ? "localhost" : "127.0.0.1";
    // The IPv6 origin is used only when tunnels are on, the origin listens on IPv6 and the case is
    // not forced, in one case in twelve.
    if (options_.features.tunnels && origin_.port6() != 0 && forced == 0 && pick(random, 12) == 0) {
        c.urlHost = "[::1]";
        c.originPort = origin_.port6();
    }
    // The index in the path lets the origin match the request to the case it was given.
    c.path = "/r/" + std::to_string(index) + (pick(random, 2) ? "?q=" + std::to_string(pick(random, 100000)) + "&w=soak" : "");
    c.version = pick(random, 10) < 7 ? "HTTP/1.1" : "HTTP/1.0";
    const std::string id = std::to_string(index);
    // Host must stay the first client header: the unreachable-origin fault rewrites
    // clientHeaders[0] in place.
    c.clientHeaders = {{"Host", " " + clientHost(c)},
                       {"User-Agent", " soak-client/1.0"},
                       {"Accept", " */*"},
                       {"X-Soak-Id", " " + id}};
    if (pick(random, 4) == 0) c.clientHeaders.emplace_back("Connection", " keep-alive");
    if (pick(random, 4) == 0) c.clientHeaders.emplace_back("Proxy-Connection", " keep-alive");
    if (pick(random, 8) == 0) {
        c.clientHeaders.emplace_back("X-Dup", " first");
        c.clientHeaders.emplace_back("X-Dup", " second");
    }
    if (pick(random, 8) == 0) c.clientHeaders.emplace_back("X-Spaced", "    spaced value");
    if (pick(random, 8) == 0) c.clientHeaders.emplace_back("X-Colons", " a:b::c");
    if (pick(random, 16) == 0) c.clientHeaders.emplace_back("X-Empty", "");
    if (c.method == "POST") {
        // Forced POSTs always carry 4 MiB; case 4 gets no declared length, so its body ends at the
        // half-close.
        c.requestBodySize = forced > 0 ? kLargest : pickSize(random);
        bool declared = forced == 3 || (forced == 0 && pick(random, 10) < 7);
        if (declared) c.declaredLength = lengthText(random, c.requestBodySize);
    } else if (c.method == "GET" && pick(random, 7) == 0) {
        // One GET in seven declares a zero-length body.
        c.declaredLength = " 0";
    }
    // Runs before the answer is drawn and may replace a POST's declared length with chunked
    // framing.
    if (c.ordered) addMessageFeatures(c, random, forced);

    c.answerHeaders = {{"Server", " soak-origin"}, {"Content-Type", " application/octet-stream"}, {"X-Soak-Id", " " + id}};
    if (pick(random, 6) == 0) c.answerHeaders.emplace_back("Cache-Control", " no-cache");
    if (pick(random, 8) == 0) {
        c.answerHeaders.emplace_back("Set-Cookie", " a=b; Path=/");
        c.answerHeaders.emplace_back("Set-Cookie", " c=d; Path=/r");
    }
    if (pick(random, 10) == 0) c.answerHeaders.emplace_back("X-Spaced", "   x y");
    if (c.ordered) {
        if (pick(random, 8) == 0) {
            c.answerHeaders.emplace_back("Vary", " Accept");
            c.answerHeaders.emplace_back("Cache-Control", " private");
            c.answerHeaders.emplace_back("Vary", " Cookie");
        }
        if (c.method == "PROPFIND") {
            c.answerHeaders.emplace_back("DAV", " 1,2");
            c.answerHeaders.emplace_back("DAV", " <http://apache.org/dav/propset/fs/1>");
        }
        if (pick(random, 10) == 0) c.answerHeaders.emplace_back("Connection", " keep-alive");
        if (pick(random, 12) == 0) c.answerHeaders.emplace_back("Keep-Alive", " timeout=5, max=100");
    }
    uint64_t s = pick(random, 100);
    // Forced cases are always 200, so their large bodies are always relayed.
    if (s < 75 || forced > 0) {
        c.statusLine = "HTTP/1.1 200 OK";
    } else if (s < 83) {
        c.statusLine = "HTTP/1.0 200 OK";
    } else if (s < 90) {
        c.statusLine = "HTTP/1.1 404 Not Found";
    } else if (s < 95) {
        c.statusLine = "HTTP/1.1 500 Internal Server Error";
    } else {
        c.statusLine = "HTTP/1.1 302 Found";
        c.answerHeaders.emplace_back("Location", " http://127.0.0.1/elsewhere");
    }
    uint64_t b = pick(random, 100);
    if (c.method == "HEAD") {
        c.bodiless = true;
        if (pick(random, 10) < 6) c.answerHeaders.emplace_back("Content-Length", lengthText(random, pickSize(random)));
        // HEAD answers are bodiless; the Content-Length, when present, is for a size that is never
        // sent.
        return c;
    }
    if (!options_.heldOnly && forced == 0 && b < 7) {
        c.bodiless = true;
        // b of 0–3 gives 204 and b of 4–6 gives 304; only a 304 may carry a Content-Length.
        c.statusLine = b < 4 ? "HTTP/1.1 204 No Content" : "HTTP/1.1 304 Not Modified";
        if (b >= 4 && pick(random, 2)) c.answerHeaders.emplace_back("Content-Length", lengthText(random, pickSize(random)));
        return c;
    }
    // b of 7–11 adds a 100 or a 103 before the final answer; heldOnly and forced cases never get
    // one.
    if (!options_.heldOnly && forced == 0 && b < 12) {
        if (pick(random, 2)) {
            c.interim = "HTTP/1.1 100 Continue";
        } else {
            c.interim = "HTTP/1.1 103 Early Hints";
            c.interimHeaders = {{"Link", " </s.css>; rel=preload"}};
        }
    }
    // Forced case 5 sends 1 MiB - 1 and cases 1 and 2 send 4 MiB. Cases 3 and 4 draw a size, and
    // since only case 1 is declared, their answers end at the close.
    c.answerBodySize = forced == 5 ? kMiB - 1 : forced == 1 || forced == 2 ? kLargest : pickSize(random);
    c.answerDeclared = forced == 1 || (forced == 0 && pick(random, 100) < 65);
    if (c.answerDeclared) {
        c.answerHeaders.emplace_back("Content-Length", lengthText(random, c.answerBodySize));
    } else if (forced == 0 && pick(random, 10) == 0) {
        // Field names match without regard to case in the HTTP/1.1 relay; the
        // relay before it looked for this spelling only, and read the body to the close.
        c.answerHeaders.emplace_back("content-length", " " + std::to_string(c.answerBodySize));
        // The lowercase spelling counts as declared only for the HTTP/1.1 relay; the older relay
        // reads such a body to the close.
        c.answerDeclared = c.ordered;
    } else if (c.ordered && forced == 0 && c.version == "HTTP/1.1" && pick(random, 8) == 0) {
        c.answerChunked = true;
        c.answerHeaders.emplace_back(pick(random, 4) ? "Transfer-Encoding" : "transfer-encoding", " chunked");
    }
    if (options_.features.concurrency && forced == 0 && pick(random, 40) == 0) {
        // When concurrency is on, one case in forty has an origin that waits 100–1499 ms before
        // answering.
        c.answerDelayMs = 100 + static_cast<int>(pick(random, 1400));
    }
    return c;
}

// What the HTTP/1.1 relay adds to a case: bodies on every method that may
// carry one, chunked bodies, Expect, hop-by-hop lines, repeated fields.
void Traffic::addMessageFeatures(RelayCase& c, uint64_t& random, int forced) {
    const bool http11 = c.version == "HTTP/1.1";
    // PUT, PATCH and PROPFIND always carry a body, and DELETE carries one half of the time.
    if (c.method == "PUT" || c.method == "PATCH" || c.method == "PROPFIND" ||
        (c.method == "DELETE" && pick(random, 2) == 0)) {
        c.requestBodySize = pickSize(random);
        // Chunking needs an HTTP/1.1 client. One such body in three is chunked; the rest declare
        // their length, sometimes with leading zeros.
        c.requestChunked = http11 && pick(random, 3) == 0;
        if (!c.requestChunked) c.declaredLength = lengthText(random, c.requestBodySize);
    } else if (c.method == "POST" && forced == 0 && http11 && pick(random, 10) == 0) {
        c.declaredLength.clear();
        c.requestChunked = true;
    }
    // Expect is added only to a request that declares its length, so the body's size is known
    // before the 100 is awaited. Two in three of these get an origin that sends 100; the rest get
    // one that answers early.
    if (forced == 0 && http11 && hasRequestBody(c) && !c.declaredLength.empty() && pick(random, 12) == 0) {
        c.expectContinue = pick(random, 3) ? RelayCase::Continue::kOriginSends100 : RelayCase::Continue::kOriginAnswersEarly;
        c.clientHeaders.emplace_back("Expect", " 100-continue");
    }
    if (pick(random, 10) == 0) {
        // The Connection line names X-Hop, so the X-Hop line that follows is a hop-by-hop header
        // of this request.
        c.clientHeaders.emplace_back(pick(random, 2) ? "Connection" : "connection", " keep-alive, X-Hop");
        c.clientHeaders.emplace_back("X-Hop", " dropped");
    }
    if (pick(random, 12) == 0) c.clientHeaders.emplace_back("Keep-Alive", " 300");
    if (pick(random, 12) == 0) c.clientHeaders.emplace_back("TE", " trailers");
    if (pick(random, 16) == 0) c.clientHeaders.emplace_back("Proxy-Authorization", " Basic c29hazpzb2Fr");
    if (pick(random, 20) == 0) c.clientHeaders.emplace_back("Upgrade", " websocket");
    if (pick(random, 10) == 0) {
        c.clientHeaders.emplace_back("Cookie", " a=1");
        c.clientHeaders.emplace_back("Accept", " text/html");
        c.clientHeaders.emplace_back("Cookie", " b=2");
    }
}


Exchange Traffic::relay(uint64_t index, uint64_t& random, int forced, bool throughProxyUrl) {
    RelayCase c = relayCase(index, random, forced);
    // A URL that names the proxy comes one time in fifty, or always when asked for, but never in
    // held-only runs or forced cases.
    if (!options_.heldOnly && forced == 0 && (throughProxyUrl || pick(random, 50) == 0)) {
        // A URL naming the proxy itself, with a prefixed URL behind it: relayed as that.
        c.loopPrefix = std::string("http://") + (pick(random, 2) ? "localhost" : "127.0.0.1") + ":" +
                       std::to_string(proxyPort_);
        c.prefixed = true;
    }
    // Must run before describe and expectedAnswer, which have to see the 417 of an early answer.
    settleContinue(c);
    Exchange e;
    e.kind = describe(c);
    e.send = clientRequest(c);
    e.expected = expectedAnswer(c, options_.heldOnly);
    // A client that sent Expect waits for the 100 before its body; a few send it at once.
    if (c.expectContinue != RelayCase::Continue::kNone &&
        (c.expectContinue == RelayCase::Continue::kOriginAnswersEarly || pick(random, 4) != 0)) {
        e.send = clientRequestHead(c);
        e.afterHeadIf = "HTTP/1.1 100 ";
        e.afterHead = clientRequestBody(c);
        e.kind += ", waiting for the 100";
    }
    // A POST with no length and no chunking ends its body only by half-closing; one other case in
    // five half-closes as well.
    bool toHalfClose = c.method == "POST" && c.declaredLength.empty() && !c.requestChunked;
    if (toHalfClose || pick(random, 5) == 0) e.ending = Exchange::Ending::kHalfCloseThenRead;
    // Registered last, after the case is complete, so the origin knows every detail of the answer
    // it must give.
    origin_.add(c);
    return e;
}

Exchange Traffic::relayFault(uint64_t index, uint64_t& random) {
    using Fault = RelayCase::OriginFault;
    RelayCase c;
    // Redraws until the case has a plain body answer: not HEAD, not bodiless, with no interim
    // answer, no chunking and no Expect.
    do {
        c = relayCase(index, random, 0);
    } while (c.method == "HEAD" || c.bodiless || !c.interim.empty() || c.answerChunked ||
             c.expectContinue != RelayCase::Continue::kNone);
    // A declared answer of at least two bytes, so that it can be cut.
    c.answerHeaders.erase(std::remove_if(c.answerHeaders.begin(), c.answerHeaders.end(),
                                         [](const auto& line) { return line.first == "content-length" || line.first == "Content-Length"; }),
                          c.answerHeaders.end());
    // With at least 2 bytes, cutAt = pick(size) lies in 0 to size - 1, so the body is always cut
    // short.
    c.answerBodySize = std::max<size_t>(2, c.answerBodySize);
    c.answerDeclared = true;
    Exchange e;
    e.fault = true;
    e.expect = Exchange::Expect::kNothing;
    const bool http11 = options_.features.http11;
    uint64_t f = pick(random, 100);
    // Without http11, draws 0–71 stay and 72–86 fold into 72–79, so 85 becomes 77. Draws 87–99
    // become 99. Endless heads, framing clashes, broken chunks and unreachable origins are
    // therefore never drawn for the older relay.
    if (!http11) f = f < 72 ? f : f < 87 ? 72 + (f - 72) % 8 : 99;  // the faults of the relay before HTTP/1.1
    if (f < 60) {
        c.originFault = f < 30 ? Fault::kResetMidBody : Fault::kShortBody;
        // With strictResets, the first quarter of these faults sends no length, so the cut can
        // only show through the reset.
        if (options_.strictResets && f < 15) {
            c.answerDeclared = false;
        } else {
            c.answerHeaders.emplace_back("Content-Length", " " + std::to_string(c.answerBodySize));
        }
        c.cutAt = pick(random, c.answerBodySize);
        e.expect = Exchange::Expect::kStrictPart;
        // An unannounced answer cut within kHeldAnswerLimit bytes is still held when it fails, so
        // the client gets a 502 and no part of it.
        if (http11 && !c.answerDeclared && c.cutAt <= kHeldAnswerLimit) {
            failWith(e, 502);  // held, and cut before any byte of it went out
        } else if (http11 && !c.answerDeclared) {
            // The reset may take away what the proxy had not yet read: a 502
            // while the answer was still held, else a part of it.
            e.expect = Exchange::Expect::kAnything;
        }
        e.kind = std::string(f < 30 ? "origin resets" : "origin closes") + " after " + std::to_string(c.cutAt) +
                 " of " + std::to_string(c.answerBodySize) + (c.answerDeclared ? " declared" : " unannounced") +
                 " body bytes";
    } else if (f < 72) {
        c.originFault = Fault::kGarbageHead;
        // The unreadable head is cut after 0 to 2 bytes.
        c.cutAt = pick(random, 3);
        failWith(e, 502);
        e.kind = "origin sends an answer head that cannot be read";
    } else if (f < 80) {
        c.originFault = Fault::kBadLength;
        // For index 42 the value is "12x42", and the proxy's error line must quote it.
        std::string value = "12x" + std::to_string(index);
        c.answerHeaders.emplace_back("Content-Length", " " + value);
        e.errorLine = "Error: conversion " + value;
        failWith(e, 502);
        e.kind = "origin declares Content-Length " + value;
    } else if (f < 87) {
        c.originFault = Fault::kEndlessHead;
        failWith(e, 502);
        e.kind = "origin sends header lines without end";
    } else if (f < 91) {
        c.originFault = Fault::kFramingClash;
        c.answerHeaders.emplace_back("Transfer-Encoding", " chunked");
        c.answerHeaders.emplace_back("Content-Length", " " + std::to_string(c.answerBodySize));
        failWith(e, 502);
        e.kind = "origin sends Transfer-Encoding and Content-Length together";
    } else if (f < 95 && c.version == "HTTP/1.1") {
        c.originFault = Fault::kBrokenChunk;
        c.answerDeclared = false;
        c.answerChunked = true;
        c.answerHeaders.emplace_back("Transfer-Encoding", " chunked");
        c.cutAt = pick(random, c.answerBodySize);
        e.expect = Exchange::Expect::kStrictPart;
        e.kind = "origin's chunk framing breaks after " + std::to_string(c.cutAt) + " body bytes";
    } else if (f < 99) {
        // Nothing listens there: the proxy cannot reach it.
        c.urlHost = "127.0.0.1";
        c.originPort = unreachable_.port();
        c.clientHeaders[0].second = " " + clientHost(c);
        failWith(e, 502);
        e.send = clientRequest(c);
        e.kind = describe(c) + "; nothing listens at the origin's port";
        if (c.method == "POST" && c.declaredLength.empty()) e.ending = Exchange::Ending::kHalfCloseThenRead;
        return e;
    } else {
        c.originFault = Fault::kNotHttp;
        // A bodiless case whose answer is a single start line that is not a status line.
        c.statusLine = "SSH-2.0-soak_" + std::to_string(index);
        c.bodiless = true;
        e.expect = Exchange::Expect::kExact;
        e.kind = "origin answers with a start line that is no status line";
    }
    e.send = clientRequest(c);
    e.expected = expectedAnswer(c, options_.heldOnly);
    // A POST with neither length nor chunking must half-close, or the proxy would wait for more
    // body.
    if (c.method == "POST" && c.declaredLength.empty() && !c.requestChunked) e.ending = Exchange::Ending::kHalfCloseThenRead;
    e.kind = describe(c) + "; " + e.kind;
    origin_.add(c);
    return e;
}

Exchange Traffic::clientFault(uint64_t index, uint64_t& random) {
    Exchange e;
    e.fault = true;
    e.expect = Exchange::Expect::kNothing;
    // By default the client half-closes and then reads, so the proxy sees the whole faulty
    // request.
    e.ending = Exchange::Ending::kHalfCloseThenRead;
    // Faulty requests name a case that the origin does not know: relaying one is a fault of the proxy.
    const std::string url = "http://127.0.0.1:" + std::to_string(origin_.port()) + "/r/" + std::to_string(index);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(origin_.port()) + "\r\n";
    uint64_t f = pick(random, 100);
    if (f < 15) {
        static const char* kinds[] = {"two blanks after the method", "version in lower case", "no version",
                                      "a word after the version", "binary junk", "an empty request line"};
        uint64_t v = pick(random, 6);
        e.kind = std::string("malformed request line: ") + kinds[v];
        switch (v) {
            case 0: e.send = "GET  " + url + " HTTP/1.1\r\n" + host + "\r\n"; break;
            case 1: e.send = "GET " + url + " http/1.1\r\n" + host + "\r\n"; break;
            case 2: e.send = "GET " + url + "\r\n" + host + "\r\n"; break;
            case 3: e.send = "GET " + url + " HTTP/1.1 extra\r\n" + host + "\r\n"; break;
            // Between 16 and 315 bytes of pattern data, then an empty line.
            case 4: e.send = patternBytes(index, 16 + pick(random, 300)) + "\r\n\r\n"; break;
            default: e.send = "\r\n" + host + "\r\n"; break;
        }
        failWith(e, 400);
    } else if (f < 27) {
        static const char* lines[] = {"This line has no colon", ":::", " ", "Name-Only"};
        const char* line = lines[pick(random, 4)];
        e.kind = std::string("malformed header line \"") + line + "\"";
        e.send = "GET " + url + " HTTP/1.1\r\n" + host + line + "\r\nAccept: */*\r\n\r\n";
        failWith(e, 400);
    } else if (f < 39) {
        // The extra data is at least the limit of 4096 bytes, and up to 5000 bytes more, so the
        // whole line always reaches the limit.
        size_t length = kLineLimit + pick(random, 5000);
        if (pick(random, 2)) {
            e.kind = "request line of " + std::to_string(length) + " bytes";
            e.send = "GET " + url + "?" + std::string(length, 'a') + " HTTP/1.1\r\n" + host + "\r\n";
            failWith(e, 414);
        } else {
            e.kind = "header line of " + std::to_string(length) + " bytes";
            e.send = "GET " + url + " HTTP/1.1\r\n" + host + "X-Long: " + std::string(length, 'b') + "\r\n\r\n";
            failWith(e, 431);
        }
    } else if (f < 45) {
        // Ports from 65536 to 99999, all past the largest TCP port.
        std::string port = std::to_string(65536 + pick(random, 34464));
        e.kind = "port " + port + " in the request line";
        e.send = std::string(pick(random, 2) ? "GET /" : "GET ") + "http://127.0.0.1:" + port + "/r/" +
                 std::to_string(index) + " HTTP/1.1\r\n" + host + "\r\n";
        e.errorLine = "Error: Error: overflow " + port;
        failWith(e, 400);
    } else if (f < 60) {
        RelayCase c = relayCase(index, random, 0);
        std::string request = clientRequest(c);
        // The cut is from 1 to headLength - 1 bytes, so at least one byte goes out and the blank
        // line that ends the head never completes.
        size_t headLength = request.find("\r\n\r\n") + 4;
        size_t cut = 1 + pick(random, headLength - 1);
        e.send = request.substr(0, cut);
        uint64_t how = pick(random, 3);
        e.kind = "client " + std::string(how == 0 ? "half-closes" : how == 1 ? "closes" : "resets") + " after " +
                 std::to_string(cut) + " of " + std::to_string(headLength) + " head bytes";
        if (how == 1) e.ending = Exchange::Ending::kClose;
        if (how == 2) e.ending = Exchange::Ending::kReset;
        if (how == 0) {
            failWith(e, 400);
            // A half-closed partial head may get a 400 or no answer at all; a close or a reset may
            // get anything.
            e.errorOrNothing = true;
        } else {
            e.expect = Exchange::Expect::kAnything;
        }
    } else if (f < 72) {
        RelayCase c;
        do {
            c = relayCase(index, random, 0);
        } while (c.method != "POST" || c.requestChunked || c.expectContinue != RelayCase::Continue::kNone);
        c.requestBodySize = std::max<size_t>(2, c.requestBodySize);
        c.declaredLength = " " + std::to_string(c.requestBodySize);
        c.requestMayBeCut = true;
        std::string request = clientRequest(c);
        // The head is everything but the last requestBodySize bytes; between 0 and size - 1 body
        // bytes are then sent before the half-close.
        size_t headLength = request.size() - c.requestBodySize;
        size_t sent = pick(random, c.requestBodySize);
        e.send = request.substr(0, headLength + sent);
        e.kind = "client half-closes after " + std::to_string(sent) + " of " + std::to_string(c.requestBodySize) +
                 " request body bytes";
        origin_.add(c);
    } else if (f < 86) {
        e.ending = Exchange::Ending::kClose;
        e.expect = Exchange::Expect::kAnything;
        if (pick(random, 2)) {
            RelayCase c = relayCase(index, random, 0);
            // An unread "100 Continue" turns the close into a reset, which may cut the body short.
            c.requestMayBeCut = c.expectContinue != RelayCase::Continue::kNone;
            e.send = clientRequest(c);
            e.kind = describe(c) + "; client closes before reading the answer";
            origin_.add(c);
        } else {
            // The same early close, on a request for one of the fixed index targets.
            const IndexTarget& target = indexTargets_[pick(random, indexTargets_.size())];
            e.send = indexRequest(random, target.yp->url(target.path));
            e.kind = target.kind + "; client closes before reading the answer";
        }
    } else {
        RelayCase c;
        do {
            c = relayCase(index, random, 0);
        } while (!options_.strictResets && c.method == "POST" && c.declaredLength.empty() && !c.requestChunked);
        c.requestMayBeCut = true;
        std::string request = clientRequest(c);
        uint64_t v = pick(random, 3);
        e.expect = Exchange::Expect::kAnything;
        e.ending = Exchange::Ending::kReset;
        if (v == 0) {
            size_t headLength = request.find("\r\n\r\n") + 4;
            // A reset inside the head: the case is never given to the origin.
            e.send = request.substr(0, 1 + pick(random, headLength - 1));
            e.kind = "client resets inside its request head";
        } else {
            e.send = request;
            origin_.add(c);
            if (v == 1) {
                e.kind = describe(c) + "; client resets before reading the answer";
            } else {
                e.ending = Exchange::Ending::kReadSomeThenReset;
                // The client reads 1–300 bytes of the answer before resetting.
                e.readBeforeReset = 1 + pick(random, 300);
                e.kind = describe(c) + "; client resets after reading " + std::to_string(e.readBeforeReset) +
                         " bytes of the answer";
            }
        }
        // A length-less POST sent whole can only end its body with a half-close, which a reset
        // never sends. Such a case is treated as a plain reset before reading, even when a partial
        // read was drawn.
        if (c.method == "POST" && c.declaredLength.empty() && !c.requestChunked && e.send == request) {
            // Without a length its body ends at the half-close, which the reset never sends.
            e.ending = Exchange::Ending::kReset;
            e.kind = describe(c) + "; client resets before reading the answer";
        }
    }
    return e;
}

std::string Traffic::clientHost(const RelayCase& c) const {
    // An absolute URL carries the origin's authority in Host.
    if (!c.prefixed) return c.urlHost + ":" + std::to_string(c.originPort);
    static const char* const kNames[] = {"127.0.0.1:", "localhost:", "[::1]:", "LocalHost."};
    // A prefixed URL names the proxy in Host by id % 4: id 6 gives "[::1]:" plus the proxy port,
    // while "LocalHost." gets no port.
    const std::string name = kNames[c.id % 4];
    return name.back() == ':' ? name + std::to_string(proxyPort_) : name;
}

std::string Traffic::indexRequest(uint64_t& random, const std::string& url) {
    bool post = pick(random, 100) < 15;
    bool prefixed = pick(random, 100) < 35;
    std::string target = (prefixed ? "/" : "") + url;
    std::string request = std::string(post ? "POST " : "GET ") + target + (pick(random, 2) ? " HTTP/1.1" : " HTTP/1.0") +
                          "\r\nUser-Agent: soak-reader/1.0\r\nAccept-Encoding: gzip\r\n";
    // A list reader names the proxy as it reaches it.
    if (prefixed && pick(random, 2)) request += "Host: 127.0.0.1:" + std::to_string(proxyPort_) + "\r\n";
    // A GET head ends here; a POST adds a Content-Length that matches its body.
    if (!post) return request + "\r\n";
    std::string body = "q=" + std::to_string(pick(random, 1000000));
    return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Exchange Traffic::index(uint64_t& random, const IndexTarget& target) {
    Exchange e;
    e.kind = target.kind;
    e.send = indexRequest(random, target.yp->url(target.path));
    // The proxy must answer with exactly the list the target's YP was given, or with an empty one
    // for the failing YPs.
    e.expected = textReply(target.body);
    return e;
}

Exchange Traffic::channelIndex(uint64_t& random, bool warmup) {
    Exchange e;
    e.kind = "index of the raw data channel's YP";
    e.send = indexRequest(random, channel_.indexUrl());
    e.expect = Exchange::Expect::kChannelList;
    // Only during the warm-up may the channel's list be matched as a YP list.
    e.warmupYpListAllowed = warmup;
    return e;
}

Exchange Traffic::freshIndex(uint64_t index, uint64_t& random) {
    // freshUsed_ grows on every call. Past maxFresh_, one of the first six fixed targets is asked
    // for instead, so the proxy keeps no new list.
    if (freshUsed_.fetch_add(1) >= maxFresh_) return this->index(random, indexTargets_[pick(random, 6)]);
    // Uses the plain, the gzip or the short-body YP, with a query naming the index, so each URL is
    // new to the cache.
    IndexTarget target = indexTargets_[pick(random, 3) == 0 ? 0 : pick(random, 2) ? 3 : 5];
    target.path = "/index.txt?fresh=" + std::to_string(index);
    Exchange e = this->index(random, target);
    e.kind = "fresh " + e.kind;
    return e;
}

void Traffic::failWith(Exchange& e, int status) const {
    // Without the HTTP/1.1 relay a refused request gets no answer, so no status is expected.
    if (!options_.features.http11) {
        e.expect = Exchange::Expect::kNothing;
        return;
    }
    e.expect = Exchange::Expect::kError;
    e.errorStatus = status;
}

// Requests whose framing contradicts itself: none of them may reach the origin.
Exchange Traffic::framingFault(uint64_t index, uint64_t& random) {
    Exchange e;
    e.fault = true;
    e.ending = Exchange::Ending::kHalfCloseThenRead;
    failWith(e, 400);
    const std::string authority = "127.0.0.1:" + std::to_string(origin_.port());
    const std::string line = "PUT http://" + authority + "/r/" + std::to_string(index);
    // A chunked body of 15 bytes; the first case declares exactly that length alongside the
    // chunking.
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    switch (pick(random, 4)) {
        case 0:
            e.kind = "request with Transfer-Encoding and Content-Length";
            e.send = line + " HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
            break;
        case 1:
            e.kind = "request with two different Content-Length lines";
            // Two lengths that disagree, with a 6-byte body that matches the second.
            e.send = line + " HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!";
            break;
        case 2:
            e.kind = "request whose Transfer-Encoding does not end in chunked";
            e.send = line + " HTTP/1.1\r\nHost: " + authority + "\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + body;
            break;
        default:
            e.kind = "chunked request from an HTTP/1.0 client";
            e.send = line + " HTTP/1.0\r\nHost: " + authority + "\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
            break;
    }
    return e;
}

// A request head that never ends: header lines past the proxy's limits.
Exchange Traffic::endlessRequest(uint64_t index, uint64_t& random) {
    Exchange e;
    e.fault = true;
    failWith(e, 431);
    const std::string authority = "127.0.0.1:" + std::to_string(origin_.port());
    e.send = "GET http://" + authority + "/r/" + std::to_string(index) + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (pick(random, 3) == 0) {
        // Short lines, more of them than a head may have, in a few kilobytes.
        for (int n = 0; n < 101 + static_cast<int>(pick(random, 50)); ++n) e.send += "X-Line-" + std::to_string(n) + ": x\r\n";
        e.send += "\r\n";
        e.kind = "request head with more header lines than allowed";
    } else {
        // The flag lets the sender keep writing header lines, instead of sending a fixed head.
        e.endlessLines = true;
        e.kind = "request head with header lines without end";
    }
    return e;
}

Exchange Traffic::tunnel(uint64_t index, uint64_t& random) {
    TunnelCase t;
    t.id = index;
    uint64_t p = pick(random, 10);
    // Seven peers in ten answer after reading, two send first and one resets halfway through its
    // answer.
    t.peer = p < 7 ? TunnelCase::Peer::kAfterReading : p < 9 ? TunnelCase::Peer::kFirst : TunnelCase::Peer::kResetsMidway;
    size_t most = t.peer == TunnelCase::Peer::kFirst ? 64 * 1024 : 256 * 1024;
    // Fixed index 9 uses the largest size in both directions. Other tunnels are under 4096 B two
    // times in three and otherwise up to the peer's limit.
    t.upSize = index == 9 ? most : pick(random, 3) ? pick(random, 4096) : pick(random, most);
    t.downSize = index == 9 ? most : pick(random, 3) ? pick(random, 4096) : pick(random, most);
    // A peer that resets halfway needs at least 2 bytes down, so that a part of the answer can go
    // out before the reset.
    if (t.peer == TunnelCase::Peer::kResetsMidway) t.downSize = std::max<size_t>(2, t.downSize);
    const std::string authority =
        (pick(random, 4) == 0 ? "localhost:" : "127.0.0.1:") + std::to_string(tunnelPeer_.port());
    std::string head = "CONNECT " + authority + (pick(random, 5) == 0 ? " HTTP/1.0" : " HTTP/1.1") + "\r\n";
    if (pick(random, 2)) head += "Host: " + authority + "\r\n";
    if (pick(random, 3) == 0) head += "User-Agent: soak-tunnel/1.0\r\nProxy-Connection: keep-alive\r\n";
    head += "\r\n";
    Exchange e;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    const bool early = pick(random, 3) == 0;
    // One client in three sends its first bytes with the CONNECT head, before the 200 arrives.
    if (early) {
        // The client's first bytes go out with the CONNECT head, before the 200.
        e.send = head + tunnelUpBytes(t);
    } else {
        e.send = head;
        e.afterHeadIf = established;
        e.afterHead = tunnelUpBytes(t);
    }
    e.ending = Exchange::Ending::kHalfCloseThenRead;
    e.expected = established + tunnelDownBytes(t);
    // Indexed by the numeric value of t.peer, so the order must follow the values drawn above.
    static const char* const kPeers[] = {"reads, then answers", "sends first", "resets halfway through its answer"};
    e.kind = "tunnel to " + authority + ", " + std::to_string(t.upSize) + " B up" + (early ? " sent at once" : "") +
             ", " + std::to_string(t.downSize) + " B down; the peer " + kPeers[static_cast<int>(t.peer)];
    // A peer that resets delivers only a leading part of the expected bytes.
    if (t.peer == TunnelCase::Peer::kResetsMidway) e.expect = Exchange::Expect::kStrictPart;
    tunnelPeer_.add(t);
    return e;
}

Exchange Traffic::tunnelFault(uint64_t index, uint64_t& random) {
    Exchange e;
    e.fault = true;
    e.ending = Exchange::Ending::kHalfCloseThenRead;
    const std::string proxyPort = std::to_string(proxyPort_);
    std::string authority;
    // The six refused authorities: the proxy itself gets 403. A missing port, a port from 70000 up
    // or a broken IPv6 bracket gets 400. A port where nothing listens gets 502.
    switch (pick(random, 6)) {
        case 0: authority = "127.0.0.1:" + proxyPort; e.errorStatus = 403; break;
        case 1: authority = "localhost:" + proxyPort; e.errorStatus = 403; break;
        case 2: authority = "127.0.0.1"; e.errorStatus = 400; break;
        case 3: authority = "127.0.0.1:" + std::to_string(70000 + index % 1000); e.errorStatus = 400; break;
        case 4: authority = "[::1:" + proxyPort; e.errorStatus = 400; break;
        default: authority = "127.0.0.1:" + std::to_string(unreachable_.port()); e.errorStatus = 502; break;
    }
    // Expects the error status whatever the features, unlike failWith.
    e.expect = Exchange::Expect::kError;
    e.send = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    e.kind = "tunnel to " + authority + ", which the proxy refuses (" + std::to_string(e.errorStatus) + ")";
    return e;
}

// Clients that take their time: connected and silent, silent and then asking,
// or dripping their head a few bytes at a time.
Exchange Traffic::idleClient(uint64_t index, uint64_t& random) {
    // Four clients in ten stay silent and then close; three in ten stay silent and then relay;
    // three in ten drip their head.
    uint64_t v = pick(random, 10);
    if (v < 4) {
        Exchange e;
        e.silentMs = 200 + static_cast<int>(pick(random, 2800));
        e.ending = Exchange::Ending::kClose;
        e.expect = Exchange::Expect::kNothing;
        e.kind = "client connects and stays silent for " + std::to_string(e.silentMs) + " ms, then closes";
        return e;
    }
    Exchange e = relay(index, random, 0);
    if (v < 7) {
        e.silentMs = 100 + static_cast<int>(pick(random, 1900));
        e.kind = "client silent for " + std::to_string(e.silentMs) + " ms first; " + e.kind;
    } else {
        // The head goes out 1–16 bytes at a time, with a pause of 1–10 ms between pieces.
        e.dripPiece = 1 + pick(random, 16);
        e.dripPauseMs = 1 + static_cast<int>(pick(random, 10));
        e.kind = "client drips its head " + std::to_string(e.dripPiece) + " bytes every " +
                 std::to_string(e.dripPauseMs) + " ms; " + e.kind;
    }
    return e;
}

// An index URL asked for once: most fail (and must leave nothing behind), a
// bounded rotating set succeeds (and is kept by the cache).
Exchange Traffic::distinctIndex(uint64_t index, uint64_t& random) {
    uint64_t v = pick(random, 10);
    // Two draws in ten ask for a rotating URL that succeeds. The other eight use a URL named by
    // the index, whose YP fails, so the expected body is empty.
    if (v < 2) return rotatingGoodIndex(index % kRotatingGoodUrls, random);
    Exchange e;
    const std::string url = v < 6 ? yps_.paths.url("/gone/" + std::to_string(index) + "/index.txt")
                                  : (v < 8 ? yps_.missing : yps_.cut).url("/index.txt?host=" + std::to_string(index));
    e.expected = textReply(std::string());
    e.kind = "index, a URL asked for once, whose YP fails";
    e.send = indexRequest(random, url);
    return e;
}

Exchange Traffic::slowIndex(uint64_t index, uint64_t& random) {
    const uint64_t pauseStep = pick(random, kSlowPauses);
    // Half of these ask for one of the slow good lists, chosen by index % 8. The other half use a
    // failing URL named by the index.
    if (pick(random, 2) == 0) return slowGoodIndex(pauseStep, index % kSlowGoodLists, random);
    Exchange e;
    const std::string pause = slowPause(pauseStep);
    e.send = indexRequest(random, yps_.paths.url("/slow/" + pause + "/gone/" + std::to_string(index) + "/index.txt"));
    e.expected = textReply(std::string());
    e.kind = "index, a YP that fails after " + pause + " ms";
    return e;
}

Exchange Traffic::slowGoodIndex(uint64_t pauseStep, uint64_t list, uint64_t& random) {
    Exchange e;
    const std::string pause = slowPause(pauseStep);
    e.send = indexRequest(random, yps_.paths.url("/slow/" + pause + "/good/" + std::to_string(list) + "/index.txt"));
    e.expected = textReply(yps_.paths.list());
    e.kind = "index, a YP that answers after " + pause + " ms (or the cache)";
    return e;
}

Exchange Traffic::rotatingGoodIndex(uint64_t which, uint64_t& random) {
    Exchange e;
    e.send = indexRequest(random, yps_.paths.url("/good/" + std::to_string(which) + "/index.txt"));
    e.expected = textReply(yps_.paths.list());
    e.kind = "index, one of " + std::to_string(kRotatingGoodUrls) + " rotating URLs";
    return e;
}

// Several clients ask for the same new index URL at once: one download serves
// them all, whether it succeeds (and is kept) or fails (and leaves nothing).
Exchange Traffic::groupIndex(uint64_t index, uint64_t& random) {
    Exchange e;
    // From 2 to 8 clients send the same request.
    e.copies = 2 + static_cast<int>(pick(random, 7));
    // Served one at a time, the copies of a failing URL would each download it.
    const bool coin = pick(random, 2) == 0;
    // Only with concurrency does a group fail. Half fail by the coin; the rest succeed until 64
    // have done so, and keptGroups_ counts only the groups that did not fail by the coin.
    const bool fails = options_.features.concurrency && (coin || keptGroups_.fetch_add(1) >= kMaxKeptGroups);
    const std::string path = "/group/" + std::to_string(index) + (fails ? "/gone" : "") + "/index.txt";
    // An absolute HTTP/1.1 request with no Host line, sent the same by every copy.
    e.send = "GET " + yps_.paths.url(path) + " HTTP/1.1\r\n\r\n";
    e.expected = textReply(fails ? std::string() : yps_.paths.list());
    e.kind = std::to_string(e.copies) + " clients at once asking for one new index URL" + (fails ? " that fails" : "");
    return e;
}

// A list past the proxy's limits: a get failure, nothing kept.
Exchange Traffic::listPastCap(bool declared, uint64_t seed) {
    // The seed is copied into the parameter, which pastLimitIndex then uses as its random state.
    return pastLimitIndex(seed, declared ? "/huge/declared/index.txt" : "/huge/index.txt");
}

Exchange Traffic::pastLimitIndex(uint64_t& random, const std::string& path) {
    Exchange e;
    e.send = indexRequest(random, yps_.paths.url(path));
    // Nothing may be kept from a list past the limits, so the expected list is empty.
    e.expected = textReply(std::string());
    e.kind = "index, " + std::string(path.rfind("/huge/", 0) == 0 ? "a list over 64 MiB" : "a YP head without end") +
             " (" + path + ")";
    return e;
}

// Requests addressed to the proxy by a page of another site or through a name
// that is not the proxy's: 403, no stop, nothing relayed (the origin knows no
// case of their number), and a "Refused" line.
Exchange Traffic::refusedRequest(uint64_t index, uint64_t& random) {
    Exchange e;
    e.fault = true;
    e.ending = Exchange::Ending::kHalfCloseThenRead;
    failWith(e, 403);
    const std::string proxy = std::to_string(proxyPort_);
    const std::string prefixed = "/http://127.0.0.1:" + std::to_string(origin_.port()) + "/r/" + std::to_string(index);
    const char* reason = "its Host does not name this proxy";
    std::string target = "/?quit";
    // Five variants. Cases 0 and 4 use a Host that names another name. Case 1 carries a cross-site
    // Sec-Fetch-Site. Case 2 is a POST with Origin: null and no Host. Case 3 repeats the Host
    // line.
    switch (pick(random, 5)) {
        case 0: e.send = "GET /?quit HTTP/1.1\r\nHost: rebound.example:" + proxy + "\r\n\r\n"; break;
        case 1:
            e.send = "GET /?quit HTTP/1.1\r\nHost: 127.0.0.1:" + proxy + "\r\nSec-Fetch-Site: cross-site\r\n\r\n";
            reason = "a page of another site sent it (Sec-Fetch-Site)";
            break;
        case 2:
            e.send = "POST /?quit HTTP/1.1\r\nOrigin: null\r\nContent-Length: 5\r\n\r\nquit!";
            reason = "a page of another site sent it (Origin)";
            break;
        case 3:
            target = "/?status";
            e.send = "GET /?status HTTP/1.1\r\nHost: localhost:" + proxy + "\r\nHost: localhost\r\n\r\n";
            reason = "it has more than one Host line";
            break;
        default:
            target = prefixed;
            e.send = "GET " + prefixed + " HTTP/1.1\r\nHost: rebound.example:" + proxy + "\r\n\r\n";
            break;
    }
    // The proxy's log line must name the exact target and reason.
    e.errorLine = "Refused " + target + ": " + reason + ".";
    e.kind = "refused request \"" + e.send.substr(0, e.send.find('\r')) + "\" (" + reason + ")";
    return e;
}

Exchange Traffic::local(uint64_t index, uint64_t& random) {
    // With the guard on, one local request in five is a refused one.
    if (options_.features.ownPageGuard && pick(random, 5) == 0) return refusedRequest(index, random);
    Exchange e;
    e.expected = textReply(std::string());
    const std::string self = std::string("http://") + (pick(random, 2) ? "localhost" : "127.0.0.1") + ":" +
                             std::to_string(proxyPort_);
    // Held-only runs draw only the first four requests, so they never name the proxy in an
    // absolute URL and never relay.
    uint64_t v = pick(random, options_.heldOnly ? 4 : 7);
    switch (v) {
        case 0: e.send = "GET / HTTP/1.0\r\n\r\n"; break;
        case 1: e.send = "GET /index.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; break;
        case 2: e.send = "GET /?quit=1 HTTP/1.0\r\n\r\n"; break;
        case 3: e.send = "OPTIONS * HTTP/1.1\r\n\r\n"; break;
        case 4: e.send = "GET " + self + "/x HTTP/1.1\r\n\r\n"; break;
        case 5: e.send = "GET /" + self + "/yp/index.txt HTTP/1.0\r\n\r\n"; break;
        // The last draw relays through the proxy's own URL instead of asking the proxy itself.
        default: return relay(index, random, 0, true);
    }
    e.kind = "local request \"" + e.send.substr(0, e.send.find('\r')) + "\"";
    return e;
}

}  // namespace soak

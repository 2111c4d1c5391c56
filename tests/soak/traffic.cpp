#include "soak/traffic.h"

#include <algorithm>

#include "soak/wire.h"

namespace soak {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kLargest = 4 * kMiB;
// The proxy's line limit: a request line or header line this long or longer ends the connection.
constexpr size_t kLineLimit = 4096;

uint64_t pick(uint64_t& random, uint64_t n) { return nextRandom(random) % n; }

// Body sizes from 0 B to 4 MiB, most of them small; exactly 1 MiB, the edge
// of the held answer, is left out.
size_t pickSize(uint64_t& random) {
    uint64_t r = pick(random, 1000);
    if (r < 100) return 0;
    if (r < 650) return 1 + pick(random, 4096);
    if (r < 900) return 4097 + pick(random, 60 * 1024);
    if (r < 970) return 64 * 1024 + pick(random, kMiB - 64 * 1024);
    return kMiB + 2 + pick(random, kLargest - kMiB - 1);
}

std::string lengthText(uint64_t& random, size_t size) {
    return (pick(random, 10) == 0 ? " 000" : " ") + std::to_string(size);
}

std::string ypList(const std::string& tag, int lines) {
    std::string list;
    for (int n = 0; n < lines; ++n) {
        list += channelLine(tag + std::to_string(n), "0123456789ABCDEF0123456789ABCD" + std::to_string(10 + n),
                            "198.51.100." + std::to_string(n + 1) + ":7144", "talk", tag + " channel", "FLV");
    }
    return list;
}

std::string describe(const RelayCase& c) {
    std::string text = "relay " + c.method + (c.loopPrefix.empty() ? "" : " through the proxy's own URL") +
                       (c.prefixed ? " prefixed" : " absolute") + " " + c.version;
    if (c.method == "POST") {
        text += ", request body " + std::to_string(c.requestBodySize) + " B" +
                (c.declaredLength.empty() ? " to the half-close" : " declared");
    }
    text += "; answer \"" + c.statusLine + "\"" + (c.interim.empty() ? "" : " after \"" + c.interim + "\"");
    if (c.bodiless) return text + ", no body";
    return text + ", " + std::to_string(c.answerBodySize) + " B" + (c.answerDeclared ? " declared" : " to the close");
}

// Fixed index URLs: each is downloaded once (the cache) or, for the failing
// YPs, at every request.
const struct {
    int yp;  // 0 plain, 1 gzip, 2 short body, 3 missing, 4 cut
    const char* path;
} kIndexPaths[] = {
    {0, "/index.txt"}, {0, "/yp/index.txt"}, {0, "/index.txt?cached=1"}, {1, "/index.txt"}, {1, "/index.txt.gz"},
    {2, "/index.txt"}, {3, "/index.txt"},    {3, "/index.txt?a=1"},      {4, "/index.txt"}, {4, "/list/index.txt"},
};

}  // namespace

YpSet::YpSet()
    : plain(ypList("plain", 6)),
      gzip(ypList("gzip", 12), fake::FakeYp::Mode::kGzipWithName),
      shortBody(ypList("short", 3), fake::FakeYp::Mode::kTruncated),
      missing(std::string(), fake::FakeYp::Mode::kNotFound),
      cut(ypList("cut", 20), fake::FakeYp::Mode::kTruncatedDeflate) {}

Traffic::Traffic(const TrafficOptions& options, SoakOrigin& origin, ChannelFeed& channel, const YpSet& yps,
                 uint16_t proxyPort)
    : options_(options),
      origin_(origin),
      channel_(channel),
      yps_(yps),
      proxyPort_(proxyPort),
      // Every fresh download leaves a cache record in the proxy for good; a
      // few hundred of them stay well inside the memory check.
      maxFresh_(std::max<uint64_t>(10, options.requests / 400)) {
    const fake::FakeYp* all[] = {&yps.plain, &yps.gzip, &yps.shortBody, &yps.missing, &yps.cut};
    const char* kinds[] = {"index, plain YP", "index, gzip YP", "index, YP closing before its declared length",
                           "index, YP answering 404", "index, YP closing inside the gzip data"};
    for (const auto& entry : kIndexPaths) {
        const fake::FakeYp* yp = all[entry.yp];
        std::string body = entry.yp <= 2 ? ypList(entry.yp == 0 ? "plain" : entry.yp == 1 ? "gzip" : "short",
                                                  entry.yp == 0 ? 6 : entry.yp == 1 ? 12 : 3)
                                         : std::string();
        indexTargets_.push_back(IndexTarget{yp, entry.path, body, std::string(kinds[entry.yp]) + " " + entry.path});
    }
}

Exchange Traffic::make(uint64_t index, bool warmup) {
    uint64_t random = options_.seed ^ (index * 0xD1B54A32D192ED03ull);
    nextRandom(random);
    if (index == 0) return channelIndex(random, true);
    if (index <= 5) return relay(index, random, static_cast<int>(index));
    uint64_t r = pick(random, 1000);
    if (r < 520) return relay(index, random, 0);
    if (r < 750) {
        if (pick(random, 10) < 3) return channelIndex(random, warmup);
        return this->index(random, indexTargets_[pick(random, indexTargets_.size())]);
    }
    if (r < 755) return freshIndex(index, random);
    if (r < 780) return local(index, random);
    if (r < 830) return relayFault(index, random);
    return clientFault(index, random);
}

// forced: 0 none; 1 GET 4 MiB declared; 2 GET 4 MiB to the close; 3 POST
// 4 MiB declared; 4 POST 4 MiB to the half-close; 5 GET 1 MiB - 1 to the close.
RelayCase Traffic::relayCase(uint64_t index, uint64_t& random, int forced) {
    RelayCase c;
    c.id = index;
    c.originPort = origin_.port();
    uint64_t m = pick(random, 100);
    if (forced > 0) {
        c.method = forced == 3 || forced == 4 ? "POST" : "GET";
    } else if (options_.heldOnly) {
        c.method = m < 55 ? "GET" : "POST";
    } else {
        c.method = m < 50 ? "GET" : m < 85 ? "POST" : "HEAD";
    }
    c.prefixed = pick(random, 100) < 40;
    c.urlHost = pick(random, 10) == 0 ? "localhost" : "127.0.0.1";
    c.path = "/r/" + std::to_string(index) + (pick(random, 2) ? "?q=" + std::to_string(pick(random, 100000)) + "&w=soak" : "");
    c.version = pick(random, 10) < 7 ? "HTTP/1.1" : "HTTP/1.0";
    const std::string id = std::to_string(index);
    c.clientHeaders = {{"Host", " " + c.urlHost + ":" + std::to_string(c.originPort)},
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
        c.requestBodySize = forced > 0 ? kLargest : pickSize(random);
        bool declared = forced == 3 || (forced == 0 && pick(random, 10) < 7);
        if (declared) c.declaredLength = lengthText(random, c.requestBodySize);
    } else if (c.method == "GET" && pick(random, 7) == 0) {
        c.declaredLength = " 0";
    }

    c.answerHeaders = {{"Server", " soak-origin"}, {"Content-Type", " application/octet-stream"}, {"X-Soak-Id", " " + id}};
    if (pick(random, 6) == 0) c.answerHeaders.emplace_back("Cache-Control", " no-cache");
    if (pick(random, 8) == 0) {
        c.answerHeaders.emplace_back("Set-Cookie", " a=b; Path=/");
        c.answerHeaders.emplace_back("Set-Cookie", " c=d; Path=/r");
    }
    if (pick(random, 10) == 0) c.answerHeaders.emplace_back("X-Spaced", "   x y");
    uint64_t s = pick(random, 100);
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
        return c;
    }
    if (!options_.heldOnly && forced == 0 && b < 7) {
        c.bodiless = true;
        c.statusLine = b < 4 ? "HTTP/1.1 204 No Content" : "HTTP/1.1 304 Not Modified";
        if (b >= 4 && pick(random, 2)) c.answerHeaders.emplace_back("Content-Length", lengthText(random, pickSize(random)));
        return c;
    }
    if (!options_.heldOnly && forced == 0 && b < 12) {
        if (pick(random, 2)) {
            c.interim = "HTTP/1.1 100 Continue";
        } else {
            c.interim = "HTTP/1.1 103 Early Hints";
            c.interimHeaders = {{"Link", " </s.css>; rel=preload"}};
        }
    }
    c.answerBodySize = forced == 5 ? kMiB - 1 : forced == 1 || forced == 2 ? kLargest : pickSize(random);
    c.answerDeclared = forced == 1 || (forced == 0 && pick(random, 100) < 65);
    if (c.answerDeclared) {
        c.answerHeaders.emplace_back("Content-Length", lengthText(random, c.answerBodySize));
    } else if (forced == 0 && pick(random, 10) == 0) {
        // Field names match in any case: a length all the same.
        c.answerHeaders.emplace_back("content-length", " " + std::to_string(c.answerBodySize));
        c.answerDeclared = true;
    }
    return c;
}

Exchange Traffic::relay(uint64_t index, uint64_t& random, int forced, bool throughProxyUrl) {
    RelayCase c = relayCase(index, random, forced);
    if (!options_.heldOnly && forced == 0 && (throughProxyUrl || pick(random, 50) == 0)) {
        // A URL naming the proxy itself, with a prefixed URL behind it: relayed as that.
        c.loopPrefix = std::string("http://") + (pick(random, 2) ? "localhost" : "127.0.0.1") + ":" +
                       std::to_string(proxyPort_);
        c.prefixed = true;
    }
    Exchange e;
    e.kind = describe(c);
    e.send = clientRequest(c);
    e.expected = expectedAnswer(c, options_.heldOnly);
    bool toHalfClose = c.method == "POST" && c.declaredLength.empty();
    if (toHalfClose || pick(random, 5) == 0) e.ending = Exchange::Ending::kHalfCloseThenRead;
    origin_.add(c);
    return e;
}

Exchange Traffic::relayFault(uint64_t index, uint64_t& random) {
    RelayCase c;
    do {
        c = relayCase(index, random, 0);
    } while (c.method == "HEAD" || c.bodiless || !c.interim.empty());
    // A declared answer of at least two bytes, so that it can be cut.
    c.answerHeaders.erase(std::remove_if(c.answerHeaders.begin(), c.answerHeaders.end(),
                                         [](const auto& line) { return line.first == "content-length" || line.first == "Content-Length"; }),
                          c.answerHeaders.end());
    c.answerBodySize = std::max<size_t>(2, c.answerBodySize);
    c.answerDeclared = true;
    Exchange e;
    e.fault = true;
    e.expect = Exchange::Expect::kNothing;
    uint64_t f = pick(random, 100);
    if (f < 60) {
        c.originFault = f < 30 ? RelayCase::OriginFault::kResetMidBody : RelayCase::OriginFault::kShortBody;
        if (options_.strictResets && f < 15) {
            c.answerDeclared = false;
        } else {
            c.answerHeaders.emplace_back("Content-Length", " " + std::to_string(c.answerBodySize));
        }
        c.cutAt = pick(random, c.answerBodySize);
        e.expect = Exchange::Expect::kStrictPart;
        if (!c.answerDeclared && c.cutAt <= kHeldAnswerLimit) {
            e.expect = Exchange::Expect::kExact;  // held, and cut before any byte went out
            e.expected = answerFailure(c);
        } else if (!c.answerDeclared) {
            // The reset may take away what the proxy had not yet read: a 502
            // while the answer was still held, else a part of it.
            e.expect = Exchange::Expect::kAnything;
        }
        e.kind = std::string(f < 30 ? "origin resets" : "origin closes") + " after " + std::to_string(c.cutAt) +
                 " of " + std::to_string(c.answerBodySize) + (c.answerDeclared ? " declared" : " unannounced") +
                 " body bytes";
    } else if (f < 80) {
        c.originFault = RelayCase::OriginFault::kGarbageHead;
        c.cutAt = pick(random, 3);
        e.expect = Exchange::Expect::kExact;
        e.kind = "origin sends an answer head that cannot be read";
    } else if (f < 90) {
        c.originFault = RelayCase::OriginFault::kBadLength;
        std::string value = "12x" + std::to_string(index);
        c.answerHeaders.emplace_back("Content-Length", " " + value);
        e.errorLine = "Error: conversion " + value;
        e.expect = Exchange::Expect::kExact;
        e.kind = "origin declares Content-Length " + value;
    } else {
        c.originFault = RelayCase::OriginFault::kNotHttp;
        c.statusLine = "SSH-2.0-soak_" + std::to_string(index);
        c.bodiless = true;
        e.expect = Exchange::Expect::kExact;
        e.kind = "origin answers with a start line that is no status line";
    }
    e.send = clientRequest(c);
    if (e.expected.empty()) e.expected = expectedAnswer(c, options_.heldOnly);
    if (c.originFault == RelayCase::OriginFault::kGarbageHead || c.originFault == RelayCase::OriginFault::kBadLength) {
        e.expected = answerFailure(c);
    }
    if (c.method == "POST" && c.declaredLength.empty()) e.ending = Exchange::Ending::kHalfCloseThenRead;
    e.kind = describe(c) + "; " + e.kind;
    origin_.add(c);
    return e;
}

Exchange Traffic::clientFault(uint64_t index, uint64_t& random) {
    Exchange e;
    e.fault = true;
    e.expect = Exchange::Expect::kNothing;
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
        e.expect = Exchange::Expect::kErrorAnswer;
        e.expected = "HTTP/1.1 400 Bad Request";
        switch (v) {
            case 0: e.send = "GET  " + url + " HTTP/1.1\r\n" + host + "\r\n"; break;
            case 1: e.send = "GET " + url + " http/1.1\r\n" + host + "\r\n"; break;
            case 2: e.send = "GET " + url + "\r\n" + host + "\r\n"; break;
            case 3: e.send = "GET " + url + " HTTP/1.1 extra\r\n" + host + "\r\n"; break;
            case 4: e.send = patternBytes(index, 16 + pick(random, 300)) + "\r\n\r\n"; break;
            default: e.send = "\r\n" + host + "\r\n"; break;
        }
    } else if (f < 27) {
        static const char* lines[] = {"This line has no colon", ":::", " ", "Name-Only"};
        const char* line = lines[pick(random, 4)];
        e.kind = std::string("malformed header line \"") + line + "\"";
        e.expect = Exchange::Expect::kErrorAnswer;
        e.expected = "HTTP/1.1 400 Bad Request";
        e.send = "GET " + url + " HTTP/1.1\r\n" + host + line + "\r\nAccept: */*\r\n\r\n";
    } else if (f < 39) {
        size_t length = kLineLimit + pick(random, 5000);
        e.expect = Exchange::Expect::kErrorAnswer;
        e.expected = "HTTP/1.1 431 Request Header Fields Too Large";
        if (pick(random, 2)) {
            e.expected = "HTTP/1.1 414 URI Too Long";
            e.kind = "request line of " + std::to_string(length) + " bytes";
            e.send = "GET " + url + "?" + std::string(length, 'a') + " HTTP/1.1\r\n" + host + "\r\n";
        } else {
            e.kind = "header line of " + std::to_string(length) + " bytes";
            e.send = "GET " + url + " HTTP/1.1\r\n" + host + "X-Long: " + std::string(length, 'b') + "\r\n\r\n";
        }
    } else if (f < 45) {
        std::string port = std::to_string(65536 + pick(random, 34464));
        e.kind = "port " + port + " in the request line";
        e.send = std::string(pick(random, 2) ? "GET /" : "GET ") + "http://127.0.0.1:" + port + "/r/" +
                 std::to_string(index) + " HTTP/1.1\r\n" + host + "\r\n";
        e.errorLine = "Error: Error: overflow " + port;
        e.expect = Exchange::Expect::kErrorAnswer;
        e.expected = "HTTP/1.1 400 Bad Request";
    } else if (f < 60) {
        RelayCase c = relayCase(index, random, 0);
        std::string request = clientRequest(c);
        size_t headLength = request.find("\r\n\r\n") + 4;
        size_t cut = 1 + pick(random, headLength - 1);
        e.send = request.substr(0, cut);
        uint64_t how = pick(random, 3);
        e.kind = "client " + std::string(how == 0 ? "half-closes" : how == 1 ? "closes" : "resets") + " after " +
                 std::to_string(cut) + " of " + std::to_string(headLength) + " head bytes";
        if (how == 1) e.ending = Exchange::Ending::kClose;
        if (how == 2) e.ending = Exchange::Ending::kReset;
        if (how != 0) e.expect = Exchange::Expect::kAnything;
    } else if (f < 72) {
        RelayCase c;
        do {
            c = relayCase(index, random, 0);
        } while (c.method != "POST");
        c.requestBodySize = std::max<size_t>(2, c.requestBodySize);
        c.declaredLength = " " + std::to_string(c.requestBodySize);
        c.requestMayBeCut = true;
        std::string request = clientRequest(c);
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
            e.send = clientRequest(c);
            e.kind = describe(c) + "; client closes before reading the answer";
            origin_.add(c);
        } else {
            const IndexTarget& target = indexTargets_[pick(random, indexTargets_.size())];
            e.send = indexRequest(random, target.yp->url(target.path));
            e.kind = target.kind + "; client closes before reading the answer";
        }
    } else {
        RelayCase c;
        do {
            c = relayCase(index, random, 0);
        } while (!options_.strictResets && c.method == "POST" && c.declaredLength.empty());
        c.requestMayBeCut = true;
        std::string request = clientRequest(c);
        uint64_t v = pick(random, 3);
        e.expect = Exchange::Expect::kAnything;
        e.ending = Exchange::Ending::kReset;
        if (v == 0) {
            size_t headLength = request.find("\r\n\r\n") + 4;
            e.send = request.substr(0, 1 + pick(random, headLength - 1));
            e.kind = "client resets inside its request head";
        } else {
            e.send = request;
            origin_.add(c);
            if (v == 1) {
                e.kind = describe(c) + "; client resets before reading the answer";
            } else {
                e.ending = Exchange::Ending::kReadSomeThenReset;
                e.readBeforeReset = 1 + pick(random, 300);
                e.kind = describe(c) + "; client resets after reading " + std::to_string(e.readBeforeReset) +
                         " bytes of the answer";
            }
        }
        if (c.method == "POST" && c.declaredLength.empty() && e.send == request) {
            // Without a length its body ends at the half-close, which the reset never sends.
            e.ending = Exchange::Ending::kReset;
            e.kind = describe(c) + "; client resets before reading the answer";
        }
    }
    return e;
}

std::string Traffic::indexRequest(uint64_t& random, const std::string& url) {
    bool post = pick(random, 100) < 15;
    std::string target = (pick(random, 100) < 35 ? "/" : "") + url;
    std::string request = std::string(post ? "POST " : "GET ") + target + (pick(random, 2) ? " HTTP/1.1" : " HTTP/1.0") +
                          "\r\nUser-Agent: soak-reader/1.0\r\nAccept-Encoding: gzip\r\n";
    if (!post) return request + "\r\n";
    std::string body = "q=" + std::to_string(pick(random, 1000000));
    return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Exchange Traffic::index(uint64_t& random, const IndexTarget& target) {
    Exchange e;
    e.kind = target.kind;
    e.send = indexRequest(random, target.yp->url(target.path));
    e.expected = textReply(target.body);
    return e;
}

Exchange Traffic::channelIndex(uint64_t& random, bool warmup) {
    Exchange e;
    e.kind = "index of the raw data channel's YP";
    e.send = indexRequest(random, channel_.indexUrl());
    e.expect = Exchange::Expect::kChannelList;
    e.warmupYpListAllowed = warmup;
    return e;
}

Exchange Traffic::freshIndex(uint64_t index, uint64_t& random) {
    if (freshUsed_.fetch_add(1) >= maxFresh_) return this->index(random, indexTargets_[pick(random, 6)]);
    IndexTarget target = indexTargets_[pick(random, 3) == 0 ? 0 : pick(random, 2) ? 3 : 5];
    target.path = "/index.txt?fresh=" + std::to_string(index);
    Exchange e = this->index(random, target);
    e.kind = "fresh " + e.kind;
    return e;
}

Exchange Traffic::local(uint64_t index, uint64_t& random) {
    Exchange e;
    e.expected = textReply(std::string());
    const std::string self = std::string("http://") + (pick(random, 2) ? "localhost" : "127.0.0.1") + ":" +
                             std::to_string(proxyPort_);
    uint64_t v = pick(random, options_.heldOnly ? 4 : 7);
    switch (v) {
        case 0: e.send = "GET / HTTP/1.0\r\n\r\n"; break;
        case 1: e.send = "GET /index.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; break;
        case 2: e.send = "GET /?quit=1 HTTP/1.0\r\n\r\n"; break;
        case 3: e.send = "OPTIONS * HTTP/1.1\r\n\r\n"; break;
        case 4: e.send = "GET " + self + "/x HTTP/1.1\r\n\r\n"; break;
        case 5: e.send = "GET /" + self + "/yp/index.txt HTTP/1.0\r\n\r\n"; break;
        default: return relay(index, random, 0, true);
    }
    e.kind = "local request \"" + e.send.substr(0, e.send.find('\r')) + "\"";
    return e;
}

}  // namespace soak

// A YP for the tests: a real HTTP server on 127.0.0.1 that answers every GET
// with index.txt in a chosen form (plain, gzip-encoded, 404, or broken in one
// of the ways a faulty YP breaks it). It records the exact request heads that
// it receives. Content and mode may be changed while it runs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace fake {

// Raw deflate data (RFC 1951) of `data`.
std::string deflateRaw(const std::string& data);
// A gzip member (RFC 1952) of `data`, with a file name in its header when
// `fileName` is not empty. `badCrc` spoils the trailer's CRC-32.
std::string gzipMember(const std::string& data, const std::string& fileName = std::string(), bool badCrc = false);
// A small gzip member that inflates to more than 64 MiB of zeros (built once).
const std::string& gzipBomb();
// An HTTP/1.0 answer: status line, header lines, empty line, body.
std::string httpAnswer(const std::string& statusLine, const std::vector<std::string>& headerLines,
                       const std::string& body);

class FakeYp {
public:
    enum class Mode {
        kPlain,               // 200 with Content-Length
        kGzip,                // 200, Content-Encoding: gzip
        kGzipWithName,        // the same with a file name in the gzip header
        kNoContentLength,     // 200, body up to the close
        kTruncated,           // Content-Length larger than the body sent before the close
        kNotFound,            // 404 with a small HTML body
        kMalformedStatus,     // "HTTP/1.0 200" with nothing after the code
        kHeaderWithoutColon,  // a header line without ':'
        kLongLine,            // a header line of 5000 bytes
        kBadGzipHeader,       // gzip-encoded with a wrong magic byte
        kTruncatedDeflate,    // gzip-encoded, cut inside the deflate data
        kGzipBomb,            // gzip-encoded, inflates beyond 64 MiB
        kPartialHead,         // part of the head, then the close
        kSilent,              // reads the request and never answers
        kScripted,            // sends the bytes given to setScripted
    };

    explicit FakeYp(std::string content = std::string(), Mode mode = Mode::kPlain);

    void setContent(std::string content);
    void setMode(Mode mode);
    // Answers every request with exactly these bytes.
    void setScripted(std::string answer);
    // When set, the YP keeps its side open after the answer until the client
    // closes; clientCloses() then counts the clients that did.
    void setHoldOpen(bool holdOpen);

    uint16_t port() const { return server_.port(); }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path = "/index.txt") const;
    int requestCount() const { return requestCount_.load(); }
    std::vector<std::string> requests() const;
    int clientCloses() const { return clientCloses_.load(); }
    // Waits up to `timeoutMs` until at least `count` clients have closed.
    bool waitForClientCloses(int count, int timeoutMs = 3000) const;

    // The bytes that `mode` sends for `content`.
    static std::string answerFor(Mode mode, const std::string& content);

private:
    void serve(Connection& connection);

    mutable std::mutex mutex_;
    std::string content_;
    Mode mode_;
    std::string scripted_;
    bool holdOpen_ = false;
    std::vector<std::string> requests_;
    std::atomic<int> requestCount_{0};
    std::atomic<int> clientCloses_{0};
    Server server_;  // last: its handler uses the members above
};

}  // namespace fake

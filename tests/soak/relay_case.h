// One relayed request of the soak, described by its parameters, and the bytes
// that follow from them: what the client sends, what the origin must receive
// from the proxy, what the origin answers and what the client must get back.
// The origin and the client rebuild the same bytes from the same case, so a
// case stays small however large its bodies are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "soak/wire.h"

namespace soak {

// An answer without a declared length is held up to this size and then sent
// with its real length; a longer one is streamed as received.
constexpr size_t kHeldAnswerLimit = 1024 * 1024;

struct RelayCase {
    enum class OriginFault {
        kNone,
        kResetMidBody,  // head and `cutAt` body bytes, then a reset
        kShortBody,     // head and `cutAt` body bytes, then an ordinary close
        kGarbageHead,   // an answer head that cannot be read
        kBadLength,     // a Content-Length that is no number
        kNotHttp,       // a start line that is no status line
        kEndlessHead,   // header lines without end, until the proxy stops reading
        kFramingClash,  // Transfer-Encoding: chunked beside a Content-Length
        kBrokenChunk,   // a chunked body whose framing breaks after `cutAt` body bytes
    };
    // Expect: 100-continue, and what the origin does about it.
    enum class Continue {
        kNone,
        kOriginSends100,      // the origin sends "100 Continue", then reads the body
        kOriginAnswersEarly,  // the origin answers at once and never reads the body
    };

    uint64_t id = 0;
    // Header lines pass whole and in order, hop-by-hop lines removed (the
    // HTTP/1.1 relay); false: they pass through a map of one value per name.
    bool ordered = true;
    // The request.
    std::string method = "GET";
    bool prefixed = false;
    std::string loopPrefix;  // "http://host:proxy-port" in front of a prefixed URL, or empty
    std::string urlHost = "127.0.0.1";  // "[::1]" for the origin's IPv6 side
    uint16_t originPort = 0;
    std::string path;  // "/r/<id>" and maybe a query
    std::string version = "HTTP/1.1";
    HeaderLines clientHeaders;       // without Content-Length and Transfer-Encoding lines
    std::string declaredLength;      // raw text after "Content-Length:"; empty: none
    bool requestChunked = false;     // the body goes chunked (extensions and trailers included)
    size_t requestBodySize = 0;
    bool requestMayBeCut = false;    // the client breaks off: the origin may get a prefix
    Continue expectContinue = Continue::kNone;
    // The answer.
    std::string interim;             // an interim status line sent first, or empty
    HeaderLines interimHeaders;
    std::string statusLine = "HTTP/1.1 200 OK";
    HeaderLines answerHeaders;       // as the origin writes them, length lines included
    bool answerDeclared = false;     // a valid Content-Length is among them
    bool answerChunked = false;      // the body goes chunked ("Transfer-Encoding: chunked" among the lines)
    bool bodiless = false;           // HEAD, 204, 304: the origin sends no body
    size_t answerBodySize = 0;
    int answerDelayMs = 0;           // a slow origin: this long between the request and the answer
    OriginFault originFault = OriginFault::kNone;
    size_t cutAt = 0;
};

// Whether the request carries a body (a POST always does, to the half-close
// when it declares no length).
bool hasRequestBody(const RelayCase& c);
std::string requestBody(const RelayCase& c);
std::string answerBody(const RelayCase& c);
// "http://host:port/path", as the request line carries it.
std::string targetUrl(const RelayCase& c);
// The client's request: its head, and the body after it (empty `body` part
// when `headOnly`).
std::string clientRequest(const RelayCase& c);
std::string clientRequestHead(const RelayCase& c);
std::string clientRequestBody(const RelayCase& c);
std::string upstreamRequest(const RelayCase& c);
// The head alone, as it reaches the origin.
std::string upstreamRequestHead(const RelayCase& c);
std::string originAnswer(const RelayCase& c);
// The whole answer the client must get (of which a faulty origin delivers a
// part only). `heldOnly`: the proxy holds every answer without a length to
// its end, whatever its size (the relay before streaming).
std::string expectedAnswer(const RelayCase& c, bool heldOnly);

// `body` in the chunked coding, cut into chunks of sizes drawn from `seed`,
// some with chunk extensions, ended by a last chunk and (when `trailers`)
// trailer lines.
std::string chunked(const std::string& body, uint64_t seed, bool trailers);

}  // namespace soak

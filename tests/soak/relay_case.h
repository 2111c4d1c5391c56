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
        kNotHttp,       // a start line that is no status line: relayed bodiless
    };

    uint64_t id = 0;
    // The request.
    std::string method = "GET";
    bool prefixed = false;
    std::string loopPrefix;  // "http://host:proxy-port" in front of a prefixed URL, or empty
    std::string urlHost = "127.0.0.1";
    uint16_t originPort = 0;
    std::string path;  // "/r/<id>" and maybe a query
    std::string version = "HTTP/1.1";
    HeaderLines clientHeaders;       // without a Content-Length line
    std::string declaredLength;      // raw text after "Content-Length:"; empty: none
    size_t requestBodySize = 0;      // POST only
    bool requestMayBeCut = false;    // the client breaks off: the origin may get a prefix
    // The answer.
    std::string interim;             // an interim status line sent first, or empty
    HeaderLines interimHeaders;
    std::string statusLine = "HTTP/1.1 200 OK";
    HeaderLines answerHeaders;       // as the origin writes them, length lines included
    bool answerDeclared = false;     // a valid "Content-Length" is among them
    bool bodiless = false;           // HEAD, 204, 304: the origin sends no body
    size_t answerBodySize = 0;
    OriginFault originFault = OriginFault::kNone;
    size_t cutAt = 0;
};

std::string requestBody(const RelayCase& c);
std::string answerBody(const RelayCase& c);
// "http://host:port/path", as the request line carries it.
std::string targetUrl(const RelayCase& c);
std::string clientRequest(const RelayCase& c);
std::string upstreamRequest(const RelayCase& c);
std::string originAnswer(const RelayCase& c);
// The whole answer the client must get (of which a faulty origin delivers a
// part only). `heldOnly`: the proxy holds every answer without a length to
// its end, whatever its size (the relay before streaming).
std::string expectedAnswer(const RelayCase& c, bool heldOnly);
// The proxy's 502 for an answer that cannot be relayed, before any byte of it.
std::string answerFailure(const RelayCase& c);

}  // namespace soak

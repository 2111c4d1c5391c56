// How the body of an HTTP message is framed, decided from its head alone: no
// body, an answer that ends with its head, a declared length, or everything up
// to the end of the connection. The whole-message reader and the relay both act
// on this one decision. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "http/http.h"

struct BodyFraming {
    enum class Kind {
        kNone,      // no body; the head is written with "Content-Length: 0"
        kBodiless,  // an answer that ends with its head; written as received
        kLength,    // exactly `length` bytes, declared by "Content-Length"
        kToClose,   // everything up to the end of the connection
    };
    Kind kind = Kind::kNone;
    uint64_t length = 0;
};

// The largest declared body length: what a signed 64-bit count holds.
constexpr uint64_t kMaxBodyLength = INT64_MAX;

// The body rule: a start line beginning with "POST" (a request) or "HTTP" (an
// answer) carries a body, of the length that "Content-Length" declares, else
// up to the end of the connection. Every other start line carries none.
// ConvError or ConvOverflowError for a declared length that is not plain
// digits or exceeds kMaxBodyLength.
BodyFraming bodyFraming(const std::string& startLine, const HeaderMap& headers);

// An answer's status code: the three digits after the first space of its
// status line, or -1 when there are no such three digits.
int statusCode(const std::string& statusLine);
// A 1xx answer other than 101: the final answer follows on the same connection.
bool isInterimAnswer(const std::string& statusLine);
// The answer to a HEAD request, and every 1xx, 204 and 304 answer, ends with
// its head.
bool isBodilessAnswer(const std::string& requestMethod, const std::string& statusLine);

// How the answer to a request with `requestMethod` is framed: bodiless as
// above, else by the body rule.
BodyFraming answerFraming(const std::string& requestMethod, const std::string& statusLine,
                          const HeaderMap& headers);

// How the body of an HTTP message is framed, decided from its head alone: no
// body, an answer that ends with its head, a declared length, chunked, or
// everything up to the end of the connection. The relay's readers and copiers
// all act on this one decision, which also refuses the heads whose framing two
// parties could read differently. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "http/header_fields.h"
#include "http/http.h"

struct BodyFraming {
    enum class Kind {
        kNone,      // no body
        kBodiless,  // an answer that ends with its head
        kLength,    // exactly `length` bytes, declared by "Content-Length"
        kChunked,   // chunks up to the last one and its trailer section
        kToClose,   // everything up to the end of the connection
    };
    Kind kind = Kind::kNone;
    uint64_t length = 0;
};

// The largest declared body length: what a signed 64-bit count holds.
constexpr uint64_t kMaxBodyLength = INT64_MAX;

// A head whose framing is in conflict: "Transfer-Encoding" with
// "Content-Length", lengths that differ, a request whose transfer coding does
// not end in chunked, a chunked request from an HTTP/1.0 client. Never
// forwarded.
class FramingConflictException : public HttpException {
public:
    using HttpException::HttpException;
};

// The framing of a message by its start line ("HTTP..." an answer, else a
// request) and its fields, case-insensitive:
// - "Transfer-Encoding" whose last coding is "chunked": chunked; an answer
//   with another last coding: to the close;
// - else "Content-Length" (comma-separated repeats of one value count once;
//   every element is converted before they are compared, so an element that
//   is no length is a conversion error even beside lengths that differ);
// - else an answer runs to the close, a POST request too (kept from the
//   proxy's first days), any other request has no body.
// FramingConflictException as above; ConvError or ConvOverflowError for a
// length that is not plain digits or exceeds kMaxBodyLength.
BodyFraming bodyFraming(const std::string& startLine, const HeaderFields& fields);

// An answer's status code: the three digits after the first space of its
// status line, or -1 when there are no such three digits.
int statusCode(const std::string& statusLine);
// A 1xx answer other than 101: the final answer follows on the same connection.
bool isInterimAnswer(const std::string& statusLine);
// The answer to a HEAD request, and every 1xx, 204 and 304 answer, ends with
// its head.
bool isBodilessAnswer(const std::string& requestMethod, const std::string& statusLine);

// How the answer to a request with `requestMethod` is framed: bodiless as
// above, else by bodyFraming.
BodyFraming answerFraming(const std::string& requestMethod, const std::string& statusLine,
                          const HeaderFields& fields);

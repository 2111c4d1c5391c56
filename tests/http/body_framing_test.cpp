/*
 * Checks how a message's body framing is chosen from its start line and header fields. statusCode
 * reads the code from an answer's status line. answerFraming frames an answer from the method of
 * the request it answers. isInterimAnswer tells which answers count as interim. bodyFraming frames
 * a request or an answer from its start line alone. Each test runs a table of cases through one
 * function and compares the resulting Kind and length, or the exception type:
 * FramingConflictException for framing that can be read two ways, ConvError or ConvOverflowError
 * for a length that is not a usable number.
 */
#include "http/body_framing.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

using Kind = BodyFraming::Kind;

// A code is taken only when the first space is followed by exactly three digits. Bytes after those
// digits are not checked, so "304x" still gives 304. Neither is the part before the space, as "X
// 204" shows. A second space, two or four digits, a letter among the digits, or no space at all
// gives -1.
TEST(StatusCodeTest, IsTheThreeDigitsAfterTheFirstSpace) {
    const std::pair<std::string, int> cases[] = {
        {"HTTP/1.1 200 OK", 200}, {"HTTP/1.0 404", 404},      {"HTTP/1.1 100 Continue", 100},
        {"HTTP/1.1  200 OK", -1}, {"HTTP/1.1 20 OK", -1},     {"HTTP/1.1 2000 OK", -1},
        {"HTTP/1.1 2x0 OK", -1},  {"HTTP/1.1", -1},           {"", -1},
        {"HTTP/1.1 304x", 304},   {"X 204 No Content", 204},
    };
    // Streaming the line into the failure message names the row that failed.
    for (const auto& [line, code] : cases) EXPECT_EQ(statusCode(line), code) << line;
}

// One row: the method of the request being answered, the answer's status line and fields, and the
// expected kind and length. The length is 0 in every row whose kind is not kLength.
struct AnswerCase {
    const char* method;
    const char* statusLine;
    HeaderFields headers;
    Kind kind;
    uint64_t length;
};

// A HEAD request, or a status of 1xx, 204 or 304, gives kBodiless before any framing field is
// read, even with a garbage status line or conflicting fields. The method is compared by case, so
// "head" is framed like any other method. Next, a Transfer-Encoding whose last coding is chunked
// gives kChunked. A Content-Length gives kLength, and INT64_MAX is still accepted. With neither
// field, the answer gives kToClose.
TEST(AnswerFramingTest, DecidesByMethodStatusAndFraming) {
    // The leading zeros check that the length is read as decimal: "005" gives 5.
    const HeaderFields five = {{"Content-Length", "005"}};
    const AnswerCase cases[] = {
        {"GET", "HTTP/1.1 200 OK", five, Kind::kLength, 5},
        {"GET", "HTTP/1.1 200 OK", {}, Kind::kToClose, 0},
        {"GET", "HTTP/1.1 200 OK", {{"content-length", "5"}}, Kind::kLength, 5},
        {"GET", "HTTP/1.1 200 OK", {{"Content-Length", "9223372036854775807"}}, Kind::kLength, INT64_MAX},
        {"GET", "HTTP/1.1 200 OK", {{"Transfer-Encoding", "chunked"}}, Kind::kChunked, 0},
        {"GET", "HTTP/1.1 200 OK", {{"transfer-encoding", "gzip, CHUNKED"}}, Kind::kChunked, 0},
        {"GET", "HTTP/1.1 200 OK", {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
         Kind::kChunked, 0},
        // an answer whose last coding is not chunked runs to the close
        {"GET", "HTTP/1.1 200 OK", {{"Transfer-Encoding", "chunked, gzip"}}, Kind::kToClose, 0},
        {"GET", "HTTP/1.1 200 OK", {{"Content-Length", "5"}, {"Content-Length", "5, 5"}}, Kind::kLength, 5},
        {"HEAD", "HTTP/1.1 200 OK", five, Kind::kBodiless, 0},
        {"HEAD", "garbage", five, Kind::kBodiless, 0},
        {"HEAD", "HTTP/1.1 200 OK", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "1"}}, Kind::kBodiless, 0},
        {"GET", "HTTP/1.1 204 No Content", five, Kind::kBodiless, 0},
        {"GET", "HTTP/1.1 304 Not Modified", five, Kind::kBodiless, 0},
        {"GET", "HTTP/1.1 100 Continue", {}, Kind::kBodiless, 0},
        {"GET", "HTTP/1.1 101 Switching Protocols", five, Kind::kBodiless, 0},
        {"head", "HTTP/1.1 200 OK", five, Kind::kLength, 5},
        // no three-digit code: framed as any answer
        {"GET", "HTTP/1.1 20 OK", five, Kind::kLength, 5},
        // not an answer at all: framed as a request that is no POST
        {"GET", "FOO 204 x", {}, Kind::kNone, 0},
    };
    // Both kind and length are checked in every row, so a wrong count or a stray length on another
    // kind fails.
    for (const auto& c : cases) {
        BodyFraming framing = answerFraming(c.method, c.statusLine, c.headers);
        EXPECT_EQ(framing.kind, c.kind) << c.method << " " << c.statusLine;
        EXPECT_EQ(framing.length, c.length) << c.method << " " << c.statusLine;
    }
}

// Codes 100 to 199 are interim, except 101. A line that does not start as an answer ("FOO") is
// never interim, even with a code of 100.
TEST(AnswerFramingTest, OnlyOneHundredsButSwitchingAreInterim) {
    EXPECT_TRUE(isInterimAnswer("HTTP/1.1 100 Continue"));
    EXPECT_TRUE(isInterimAnswer("HTTP/1.1 199 x"));
    EXPECT_FALSE(isInterimAnswer("HTTP/1.1 101 Switching Protocols"));
    EXPECT_FALSE(isInterimAnswer("HTTP/1.1 200 OK"));
    EXPECT_FALSE(isInterimAnswer("FOO 100 x"));
}

// Like AnswerCase without a method: the request line alone decides.
struct RequestCase {
    const char* requestLine;
    HeaderFields headers;
    Kind kind;
    uint64_t length;
};

// Any method may carry a body when a framing field is present. Field names match in any case, and
// Transfer-Encoding is trimmed and compared without case (" Chunked "). Without a framing field,
// only "POST" spelled in upper case gives kToClose; every other method, including "post", gives
// kNone. An HTTP/1.0 request with a length is still kLength.
TEST(BodyFramingTest, EveryMethodMayCarryABody) {
    const RequestCase cases[] = {
        {"POST / HTTP/1.1", {{"Content-Length", "3"}}, Kind::kLength, 3},
        {"POST / HTTP/1.1", {}, Kind::kToClose, 0},
        {"PUT / HTTP/1.1", {{"Content-Length", "3"}}, Kind::kLength, 3},
        {"PROPFIND / HTTP/1.1", {{"content-LENGTH", "12"}}, Kind::kLength, 12},
        {"GET / HTTP/1.1", {{"Content-Length", "0"}}, Kind::kLength, 0},
        {"DELETE / HTTP/1.1", {{"Transfer-Encoding", "chunked"}}, Kind::kChunked, 0},
        {"POST / HTTP/1.1", {{"Transfer-Encoding", " Chunked "}}, Kind::kChunked, 0},
        {"POST / HTTP/1.1", {{"Content-Length", "7"}, {"Content-Length", "7"}}, Kind::kLength, 7},
        {"PUT / HTTP/1.1", {}, Kind::kNone, 0},
        {"post / HTTP/1.1", {}, Kind::kNone, 0},
        {"GET / HTTP/1.1", {{"X", "1"}}, Kind::kNone, 0},
        {"POST / HTTP/1.0", {{"Content-Length", "3"}}, Kind::kLength, 3},
    };
    for (const auto& c : cases) {
        BodyFraming framing = bodyFraming(c.requestLine, c.headers);
        EXPECT_EQ(framing.kind, c.kind) << c.requestLine;
        EXPECT_EQ(framing.length, c.length) << c.requestLine;
    }
}

// Framing that two parties could read differently is never forwarded.
TEST(BodyFramingTest, RefusesConflictingFraming) {
    // Each row must throw FramingConflictException. The rows cover: both Transfer-Encoding and
    // Content-Length, in either order and any case; lengths that differ across lines or within one
    // list; a request whose codings do not end in chunked; an empty Transfer-Encoding; and chunked
    // in an HTTP/1.0 request. An answer whose codings do not end in chunked gets kToClose instead,
    // whereas such a request is refused.
    const std::pair<const char*, HeaderFields> cases[] = {
        {"POST / HTTP/1.1", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}},
        {"HTTP/1.1 200 OK", {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}},
        {"HTTP/1.1 200 OK", {{"Transfer-Encoding", "gzip"}, {"content-length", "3"}}},
        {"POST / HTTP/1.1", {{"Content-Length", "3"}, {"Content-Length", "4"}}},
        {"HTTP/1.1 200 OK", {{"Content-Length", "3, 4"}}},
        {"POST / HTTP/1.1", {{"Transfer-Encoding", "chunked, gzip"}}},
        {"POST / HTTP/1.1", {{"Transfer-Encoding", "gzip"}}},
        {"PUT / HTTP/1.1", {{"Transfer-Encoding", ""}}},
        {"POST / HTTP/1.0", {{"Transfer-Encoding", "chunked"}}},
    };
    for (const auto& [startLine, headers] : cases) {
        EXPECT_THROW(bodyFraming(startLine, headers), FramingConflictException) << startLine;
    }
}

// A length must be plain decimal digits. Empty, signed, hexadecimal, spaced or comma-only values
// throw ConvError, for an answer and for a request alike. One past INT64_MAX is reported as
// ConvOverflowError.
TEST(BodyFramingTest, RefusesALengthThatIsNotPlainDigitsOrTooLarge) {
    for (const char* value : {"", "-1", "0x10", "3 4", "+3", ","}) {
        EXPECT_THROW(bodyFraming("HTTP/1.1 200 OK", {{"Content-Length", value}}), ConvError) << value;
        EXPECT_THROW(bodyFraming("PUT / HTTP/1.1", {{"Content-Length", value}}), ConvError) << value;
    }
    EXPECT_THROW(bodyFraming("POST / HTTP/1.1", {{"Content-Length", "9223372036854775808"}}), ConvOverflowError);
}

// A list is read whole before its elements are compared: one element that is no
// number makes a bad length even where two numbers before it disagree.
TEST(BodyFramingTest, AListWithAnElementThatIsNoNumberIsABadLengthBeforeAConflict) {
    // In each row, numbers that disagree come before an element that is no number. ConvError is
    // expected rather than FramingConflictException, whether the elements share one line or are
    // spread over several.
    const std::pair<const char*, HeaderFields> cases[] = {
        {"POST / HTTP/1.1", {{"Content-Length", "4, 0, 0x"}}},
        {"POST / HTTP/1.1", {{"Content-Length", "4"}, {"Content-Length", "5"}, {"Content-Length", "z"}}},
        {"HTTP/1.1 200 OK", {{"Content-Length", "000000400000000,0,0\xf8" "9"}}},
    };
    for (const auto& [startLine, headers] : cases) {
        EXPECT_THROW(bodyFraming(startLine, headers), ConvError) << startLine;
    }
    // An element too large to convert also outranks the earlier disagreement between 3 and 4.
    EXPECT_THROW(bodyFraming("PUT / HTTP/1.1", {{"Content-Length", "3, 4, 99999999999999999999"}}),
                 ConvOverflowError);
}

}  // namespace

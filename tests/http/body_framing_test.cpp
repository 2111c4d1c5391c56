#include "http/body_framing.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

using Kind = BodyFraming::Kind;

TEST(StatusCodeTest, IsTheThreeDigitsAfterTheFirstSpace) {
    const std::pair<std::string, int> cases[] = {
        {"HTTP/1.1 200 OK", 200}, {"HTTP/1.0 404", 404},      {"HTTP/1.1 100 Continue", 100},
        {"HTTP/1.1  200 OK", -1}, {"HTTP/1.1 20 OK", -1},     {"HTTP/1.1 2000 OK", -1},
        {"HTTP/1.1 2x0 OK", -1},  {"HTTP/1.1", -1},           {"", -1},
        {"HTTP/1.1 304x", 304},   {"X 204 No Content", 204},
    };
    for (const auto& [line, code] : cases) EXPECT_EQ(statusCode(line), code) << line;
}

struct AnswerCase {
    const char* method;
    const char* statusLine;
    HeaderMap headers;
    Kind kind;
    uint64_t length;
};

TEST(AnswerFramingTest, DecidesByMethodStatusAndLength) {
    const HeaderMap five = {{"Content-Length", "005"}};
    const AnswerCase cases[] = {
        {"GET", "HTTP/1.1 200 OK", five, Kind::kLength, 5},
        {"GET", "HTTP/1.1 200 OK", {}, Kind::kToClose, 0},
        {"GET", "HTTP/1.1 200 OK", {{"content-length", "5"}}, Kind::kToClose, 0},
        {"GET", "HTTP/1.1 200 OK", {{"Content-Length", "9223372036854775807"}}, Kind::kLength, INT64_MAX},
        {"HEAD", "HTTP/1.1 200 OK", five, Kind::kBodiless, 0},
        {"HEAD", "garbage", five, Kind::kBodiless, 0},
        {"GET", "HTTP/1.1 204 No Content", five, Kind::kBodiless, 0},
        {"GET", "HTTP/1.1 304 Not Modified", five, Kind::kBodiless, 0},
        {"GET", "HTTP/1.1 100 Continue", {}, Kind::kBodiless, 0},
        {"GET", "HTTP/1.1 101 Switching Protocols", five, Kind::kBodiless, 0},
        {"head", "HTTP/1.1 200 OK", five, Kind::kLength, 5},
        // no three-digit code: framed as any answer
        {"GET", "HTTP/1.1 20 OK", five, Kind::kLength, 5},
        // not an answer at all: no body
        {"GET", "FOO 204 x", five, Kind::kNone, 0},
    };
    for (const auto& c : cases) {
        BodyFraming framing = answerFraming(c.method, c.statusLine, c.headers);
        EXPECT_EQ(framing.kind, c.kind) << c.method << " " << c.statusLine;
        EXPECT_EQ(framing.length, c.length) << c.method << " " << c.statusLine;
    }
}

TEST(AnswerFramingTest, OnlyOneHundredsButSwitchingAreInterim) {
    EXPECT_TRUE(isInterimAnswer("HTTP/1.1 100 Continue"));
    EXPECT_TRUE(isInterimAnswer("HTTP/1.1 199 x"));
    EXPECT_FALSE(isInterimAnswer("HTTP/1.1 101 Switching Protocols"));
    EXPECT_FALSE(isInterimAnswer("HTTP/1.1 200 OK"));
    EXPECT_FALSE(isInterimAnswer("FOO 100 x"));
}

TEST(BodyFramingTest, OnlyPostRequestsCarryABody) {
    const HeaderMap three = {{"Content-Length", "3"}};
    EXPECT_EQ(bodyFraming("POST / HTTP/1.1", three).kind, Kind::kLength);
    EXPECT_EQ(bodyFraming("POST / HTTP/1.1", {}).kind, Kind::kToClose);
    for (const char* line : {"GET / HTTP/1.1", "PUT / HTTP/1.1", "post / HTTP/1.1", "HEAD / HTTP/1.1"}) {
        EXPECT_EQ(bodyFraming(line, three).kind, Kind::kNone) << line;
    }
}

TEST(BodyFramingTest, RefusesALengthThatIsNotPlainDigitsOrTooLarge) {
    for (const char* value : {"", "3 ", "-1", "0x10"}) {
        EXPECT_THROW(bodyFraming("HTTP/1.1 200 OK", {{"Content-Length", value}}), ConvError) << value;
    }
    EXPECT_THROW(bodyFraming("POST / HTTP/1.1", {{"Content-Length", "9223372036854775808"}}), ConvOverflowError);
    // a request that carries no body never looks at its length
    EXPECT_EQ(bodyFraming("GET / HTTP/1.1", {{"Content-Length", "x"}}).kind, Kind::kNone);
}

}  // namespace

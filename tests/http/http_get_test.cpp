/*
 * Exercises httpGet, which downloads a list over HTTP into a string and draws memory from a
 * MemoryReservation. It also covers the helpers httpGet relies on: parseHttpUrl and matchHttpUrl,
 * which split a URL by a backtracking pattern search, and checkGzipHeader, which measures a gzip
 * header. The download tests run against fake::FakeYp, a local server whose mode or script decides
 * the shape of the answer and which records each request it receives. fetch turns the three error
 * kinds into "<Kind>: message", so table rows can compare success and failure as plain strings.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/http_get.h"
#include "platform/errors.h"
#include "platform/inflate.h"
#include "platform/memory_budget.h"
#include "support/fake_server.h"
#include "support/fake_yp.h"

namespace {

using Mode = fake::FakeYp::Mode;

// Forty "<>"-separated lines that differ only in their first field. The "&lt;" entities are part
// of the content, and every fetch is compared with the exact bytes.
std::string sampleList() {
    std::string list;
    for (int i = 0; i < 40; ++i) {
        list += "channel " + std::to_string(i) +
                "<>0123456789ABCDEF0123456789ABCDEF<>192.0.2.7:7144<>http://example.invalid/<>game<>"
                "desc &lt;live&gt;<>10<>20<>500<>FLV<><><><><>name<>1:23<>click<><>0\n";
    }
    return list;
}

// Runs httpGet within a budget that any list fits and returns the body, or
// "<Kind>: message" for an error.
std::string fetch(const std::string& url) {
    // The budget is SIZE_MAX, so memory never limits these fetches. Any exception other than the
    // three caught below leaves the test.
    FixedMemoryBudget budget(SIZE_MAX);
    MemoryReservation room(budget);
    try {
        return httpGet(url, room);
    } catch (const HttpException& e) {
        return "HttpException: " + e.message();
    } catch (const StreamException& e) {
        return "StreamException: " + e.message();
    } catch (const SocketException& e) {
        return "SocketException: " + e.message();
    }
}

// The search backtracks: with no path after the authority, the last byte of the port or host is
// given up to become the path. So ":8080" gives port 808 and path "0", and "yp.example" gives host
// "yp.exampl" and path "e". An empty or missing port gives 80. The URL may start anywhere in the
// text. Brackets yield an address only when they hold an IPv6 address; otherwise they stay in the
// host name.
TEST(HttpGetTest, ParsesUrlsWithTheBacktrackingOfItsPattern) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        const char* path;
    } cases[] = {
        {"http://yp.example/index.txt", "yp.example", 80, "/index.txt"},
        {"http://yp.example:8080/index.txt", "yp.example", 8080, "/index.txt"},
        {"http://yp.example:/index.txt", "yp.example", 80, "/index.txt"},
        {"http://yp.example:8080", "yp.example", 808, "0"},
        {"http://yp.example", "yp.exampl", 80, "e"},
        {"see http://yp.example/a?b=c:d", "yp.example", 80, "/a?b=c:d"},
        {"http://[::1]:7144/yp/index.txt", "::1", 7144, "/yp/index.txt"},
        {"http://[2001:db8::7]/index.txt", "2001:db8::7", 80, "/index.txt"},
        {"http://[::1]:8080", "::1", 808, "0"},
        // brackets without an IPv6 address stay part of a name
        {"http://[yp]/index.txt", "[yp]", 80, "/index.txt"},
        {"http://[1.2.3.4]/index.txt", "[1.2.3.4]", 80, "/index.txt"},
    };
    for (const auto& c : cases) {
        HttpUrl url = parseHttpUrl(c.url);
        EXPECT_EQ(url.host, c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(url.path, c.path) << c.url;
    }
    for (const char* bad : {"HTTP://yp.example/index.txt", "yp.example/index.txt", "http://", "ftp://yp/x"}) {
        EXPECT_EQ(fetch(bad), "HttpException: httpGet() Invalid URL.") << bad;
    }
    // A port above 65535 does not fit in the uint16_t port and is reported as ConvOverflowError,
    // not as an invalid URL.
    EXPECT_THROW(parseHttpUrl("http://yp.example:65536/index.txt"), ConvOverflowError);
}

// The parts that matchHttpUrl gives, those that took part only.
std::string partsOf(const std::string& url) {
    // Parts are printed in the order address, host, port, and only when they took part in the
    // match. The path is always printed.
    std::optional<HttpUrlParts> parts = matchHttpUrl(url);
    if (!parts) return "no match";
    std::string text;
    if (parts->address) text += "address " + std::string(*parts->address) + " | ";
    if (parts->host) text += "host " + std::string(*parts->host) + " | ";
    if (parts->port) text += "port " + std::string(*parts->port) + " | ";
    return text + "path " + std::string(parts->path);
}

// Which parts take part, where the search gives up bytes from the right to
// leave the path one.
TEST(HttpGetTest, MatchesUrlsAsItsPatternSearches) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://h:80/x", "host h | port 80 | path /x"},
        {"http://h:80", "host h | port 8 | path 0"},
        {"http://h:1", "host h | path 1"},  // the colon is taken, the port gives its digit up
        {"http://h1", "host h | path 1"},
        {"http://h:", "host h | path :"},   // the colon is the path
        {"http://h:/x", "host h | path /x"},
        {"http://[::1]:81/x", "address ::1 | port 81 | path /x"},
        {"http://[::1]", "host [ | path :1]"},  // nothing left after the brackets
        {"http://h/x\ny", "host h | path /x"},  // the path stops at an LF
        {"http://h\n", "no match"},            // and cannot start at one
        {"http://\nhttp://h/x", "host \nhttp | path //h/x"},  // the leftmost start, whose host takes an LF
        {"http:///x http://h/x", "host h | path /x"},         // a later start when the first fails
        {std::string("http://h/\0\xff", 11), std::string("host h | path /\0\xff", 17)},
        {"HTTP://h/x", "no match"},
        {"", "no match"},
    };
    for (const auto& [url, parts] : cases) EXPECT_EQ(partsOf(url), parts) << url;
}

// The request must match byte for byte: an HTTP/1.0 request line, then Accept-Encoding,
// User-Agent, Host and Connection, each ended by CR LF. requests() accumulates across fetches,
// hence the count i + 1. In the second row, the appended "0" is given back as the path, which
// leaves the real port for both the connection and the Host field.
TEST(HttpGetTest, SendsTheExactRequestAndReturnsTheBody) {
    fake::FakeYp yp(sampleList());
    std::string hostPort = "127.0.0.1:" + std::to_string(yp.port());
    struct Case {
        std::string url;
        std::string requestLine;
    } cases[] = {
        {yp.url("/index.txt?host=x"), "GET /index.txt?host=x HTTP/1.0"},
        // The port's last digit becomes the path.
        {"http://" + hostPort + "0", "GET 0 HTTP/1.0"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(fetch(cases[i].url), sampleList());
        ASSERT_EQ(yp.requests().size(), i + 1);
        EXPECT_EQ(yp.requests()[i], cases[i].requestLine +
                                        "\r\nAccept-Encoding: gzip\r\n"
                                        "User-Agent: Mozilla/4.0 (Tovix)\r\n"
                                        "Host: " + hostPort + "\r\n"
                                        "Connection: close\r\n\r\n");
    }
}

// Per the expectations, a body with no length, or one longer than its length, comes back whole,
// and bare LF line ends are read. Inflation happens only when the name is spelled
// "Content-Encoding" with that case and the value contains lower-case "gzip" anywhere,
// "x-gzip-ish" included. With "GZIP", or with the name in lower case, the compressed bytes are
// returned as they are. A gzip member with a wrong CRC still yields the list. Status and header
// faults carry "(1)" or "(2)" to tell them apart.
TEST(HttpGetTest, HandlesEveryShapeOfAnswer) {
    const std::string list = sampleList();
    const std::string gzipped = fake::gzipMember(list);
    // Only the fixed part of the gzip header, with no deflate data after it, so inflating has
    // nothing to read and must fail.
    const std::string headerOnly = gzipped.substr(0, gzip::kFixedHeaderSize);
    auto gzipWith = [](const std::string& encodingLine, const std::string& body) {
        return fake::httpAnswer("HTTP/1.1 200 OK", {encodingLine}, body);
    };
    // Each added field line is about 4000 bytes, short enough to pass as one line, so only the
    // size limit of the whole head can stop this answer.
    std::string endlessHead = "HTTP/1.0 200 OK\r\n";
    while (endlessHead.size() <= kMaxHeadBytes) endlessHead += "X-Filler: " + std::string(4000, 'f') + "\r\n";
    struct Case {
        const char* name;
        Mode mode;
        std::string scripted;  // used with Mode::kScripted
        std::string expected;
    } cases[] = {
        {"plain", Mode::kPlain, "", list},
        {"no length", Mode::kNoContentLength, "", list},
        {"cut before its length", Mode::kTruncated, "", list},
        {"longer than its length", Mode::kScripted, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n0123456789",
         "0123456789"},
        {"LF line ends, no blank after colon", Mode::kScripted, "HTTP/1.0 200 OK\nContent-Type:text/plain\n\nbody",
         "body"},
        {"gzip", Mode::kGzip, "", list},
        {"gzip with file name", Mode::kGzipWithName, "", list},
        {"gzip with wrong CRC", Mode::kScripted, gzipWith("Content-Encoding: gzip", fake::gzipMember(list, "", true)),
         list},
        {"gzip inside a longer word", Mode::kScripted, gzipWith("Content-Encoding: x-gzip-ish", gzipped), list},
        {"no blank after the colon", Mode::kScripted, gzipWith("Content-Encoding:gzip", gzipped), list},
        {"GZIP in upper case", Mode::kScripted, gzipWith("Content-Encoding: GZIP", gzipped), gzipped},
        {"field name in lower case", Mode::kScripted, gzipWith("content-encoding: gzip", gzipped), gzipped},
        {"404", Mode::kNotFound, "", "HttpException: httpGet() HTTP response code 404."},
        {"status without reason", Mode::kMalformedStatus, "", "HttpException: httpGet() Invalid HTTP header. (1)"},
        {"header without colon", Mode::kHeaderWithoutColon, "", "HttpException: httpGet() Invalid HTTP header. (2)"},
        {"over-long line", Mode::kLongLine, "", "StreamException: readLine() Line is too long."},
        {"bad gzip magic", Mode::kBadGzipHeader, "", "HttpException: checkGzipHeader() gzip header error. (1)"},
        {"gzip header alone", Mode::kScripted, gzipWith("Content-Encoding: gzip", headerOnly),
         "HttpException: httpGet() uncompress error."},
        {"truncated deflate", Mode::kTruncatedDeflate, "", "HttpException: httpGet() uncompress error."},
        {"gzip bomb", Mode::kGzipBomb, "", "HttpException: httpGet() uncompress error."},
        {"head cut off", Mode::kPartialHead, "", "SocketException: SocketEx.receive() error."},
        {"head past its limit", Mode::kScripted, endlessHead + "\r\nbody", "HttpException: httpGet() HTTP header is too large."},
        {"closed at once", Mode::kScripted, "", "SocketException: SocketEx.receive() error."},
    };
    // One server serves every row. Each row first sets either a script or a mode, and the other
    // setting goes unused.
    fake::FakeYp yp(list);
    for (const auto& c : cases) {
        if (c.mode == Mode::kScripted) {
            yp.setScripted(c.scripted);
        } else {
            yp.setMode(c.mode);
        }
        EXPECT_EQ(fetch(yp.url()), c.expected) << c.name;
    }
}

// A long list takes its memory step by step from the download's reservation:
// the declared length at once, else blocks; never a buffer twice its size.
// The cap holds however the list is framed, and a budget that cannot give
// the next step ends the download.
TEST(HttpGetTest, ReadsALongListWithinItsShareOfMemory) {
    // Worked ceilings on room.taken() for a 20 MiB list: a declared length is charged once, so at
    // most 20 MiB. Reading to the close grows by blocks, to at most 22 MiB. Gzip reaches at most
    // 23 MiB. A list one byte past kMaxInflatedSize fails and stays within the cap plus 1 MiB, or
    // plus 2 MiB for gzip. With a 10 MiB budget, a declared 20 MiB is refused before anything is
    // charged (0), while block-wise reads stop with at most the whole 10 MiB charged.
    const size_t mib = size_t{1} << 20;
    const std::string longList(20 * mib, 'l');
    const std::string pastCap(kMaxInflatedSize + 1, 'p');
    const std::string tooLong = "HttpException: httpGet() Body too long.";
    const std::string noMemory = "HttpException: httpGet() No memory left for the list.";
    const size_t unlimited = SIZE_MAX;
    struct Case {
        const char* name;
        Mode mode;
        // A reference, so the 20 MiB strings are not copied into each row.
        const std::string& content;
        size_t budget;
        bool whole;          // the list comes back, else `failure`
        std::string failure;
        size_t mostCharged;  // what the reservation may hold at the end
    } cases[] = {
        {"declared", Mode::kPlain, longList, unlimited, true, "", longList.size()},
        {"to the close", Mode::kNoContentLength, longList, unlimited, true, "", longList.size() + 2 * mib},
        {"gzip", Mode::kGzip, longList, unlimited, true, "", longList.size() + 3 * mib},
        {"declared, past the cap", Mode::kPlain, pastCap, unlimited, false, tooLong, kMaxInflatedSize + mib},
        {"to the close, past the cap", Mode::kNoContentLength, pastCap, unlimited, false, tooLong,
         kMaxInflatedSize + mib},
        {"gzip, past the cap", Mode::kGzip, pastCap, unlimited, false, "HttpException: httpGet() uncompress error.",
         kMaxInflatedSize + 2 * mib},
        {"declared, over the budget", Mode::kPlain, longList, 10 * mib, false, noMemory, 0},
        {"to the close, over the budget", Mode::kNoContentLength, longList, 10 * mib, false, noMemory, 10 * mib},
        {"gzip, over the budget", Mode::kGzip, longList, 10 * mib, false, noMemory, 10 * mib},
    };
    fake::FakeYp yp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        yp.setContent(c.content);
        yp.setMode(c.mode);
        FixedMemoryBudget budget(c.budget);
        MemoryReservation room(budget);
        std::string result;
        try {
            result = httpGet(yp.url(), room);
        } catch (const HttpException& e) {
            result = "HttpException: " + e.message();
        }
        // EXPECT_TRUE on == keeps a failure from printing megabytes of content; only the size is
        // shown.
        if (c.whole) {
            EXPECT_TRUE(result == c.content) << result.size() << " bytes";
        } else {
            EXPECT_EQ(result, c.failure);
        }
        // The ceiling is checked after success and failure alike, while the reservation still
        // holds what it took.
        EXPECT_LE(room.taken(), c.mostCharged);
    }
}

// Each refused head must end in a close by httpGet itself, because the server never closes its
// side. waitForClientCloses counts closes over the whole test, hence ++closes.
TEST(HttpGetTest, ClosesTheConnectionWhenTheHeadIsRefused) {
    // The YP keeps its side open: only httpGet's own close ends the connection.
    fake::FakeYp yp(sampleList());
    yp.setHoldOpen(true);
    int closes = 0;
    for (Mode mode : {Mode::kMalformedStatus, Mode::kHeaderWithoutColon, Mode::kLongLine}) {
        yp.setMode(mode);
        EXPECT_NE(fetch(yp.url()), sampleList());
        EXPECT_TRUE(yp.waitForClientCloses(++closes)) << static_cast<int>(mode);
    }
}

// Nothing listens on the port, so the connect is refused and the SocketException must carry a
// non-zero OS code. ADD_FAILURE is reached only if httpGet returns.
TEST(HttpGetTest, RefusedConnectionRaisesWithTheOsCode) {
    try {
        FixedMemoryBudget budget(SIZE_MAX);
        MemoryReservation room(budget);
        httpGet("http://127.0.0.1:" + std::to_string(fake::unusedPort()) + "/index.txt", room);
        ADD_FAILURE() << "no error";
    } catch (const SocketException& e) {
        EXPECT_NE(e.code, 0);
    }
}

// header() builds the fixed 10 bytes: the two magic bytes, method 8, the flags and six zero bytes,
// followed by the tail. The result counts the whole header: a name "index.txt" with its zero adds
// 10, giving 20. An extra field adds two length bytes (little-endian 3) plus 3 bytes, giving 15.
// "hi" with its zero adds 3, and a header CRC adds 2. 0x1E with its 9-byte tail gives 19. The text
// flag adds nothing, and bytes after the header are never counted. Wrong magic gives error (1),
// any cut gives (2), and flag 0x20 or method 7 gives the flag error.
TEST(CheckGzipHeaderTest, MeasuresOrRefusesTheHeader) {
    auto header = [](uint8_t flags, const std::string& tail = std::string()) {
        return std::string("\x1f\x8b\x08", 3) + static_cast<char>(flags) + std::string(6, '\0') + tail;
    };
    const std::string headerError2 = "checkGzipHeader() gzip header error. (2)";
    const std::string flagError = "checkGzipHeader() gzip flag error.";
    struct Case {
        const char* name;
        std::string data;
        std::string expected;  // the length in decimal, or the message
    } cases[] = {
        {"fixed part only", header(0), "10"},
        {"text flag ignored", header(gzip::kFlagText, "deflate"), "10"},
        {"file name", header(gzip::kFlagName, std::string("index.txt\0rest", 14)), "20"},
        {"extra field", header(gzip::kFlagExtra, std::string("\x03\x00" "abc", 5)), "15"},
        {"comment", header(gzip::kFlagComment, std::string("hi\0", 3)), "13"},
        {"header CRC", header(gzip::kFlagHeaderCrc, "cc"), "12"},
        {"all optional parts", header(0x1E, std::string("\x01\x00" "x" "n\0" "c\0" "cc", 9)), "19"},
        {"1F 8B 08 20", std::string("\x1f\x8b\x08\x20", 4), flagError},
        {"method 7", std::string("\x1f\x8b\x07\x00", 4) + std::string(6, '\0'), flagError},
        {"1F 9D", std::string("\x1f\x9d", 2), "checkGzipHeader() gzip header error. (1)"},
        {"1F 8B alone", std::string("\x1f\x8b", 2), headerError2},
        {"empty", std::string(), headerError2},
        {"nine bytes", header(0).substr(0, 9), headerError2},
        {"name without its zero", header(gzip::kFlagName, "index.txt"), headerError2},
        {"extra length cut", header(gzip::kFlagExtra, std::string("\x03", 1)), headerError2},
        {"extra past the end", header(gzip::kFlagExtra, std::string("\xff\xff" "abc", 5)), headerError2},
        {"CRC cut", header(gzip::kFlagHeaderCrc, "c"), headerError2},
    };
    for (const auto& c : cases) {
        std::string result;
        try {
            result = std::to_string(checkGzipHeader(c.data));
        } catch (const HttpException& e) {
            result = e.message();
        }
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

}  // namespace

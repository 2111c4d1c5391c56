/*
 * Table-driven tests of how request lines are parsed and routed. parseRequestLine splits a line
 * into method, target and version, and sorts it into absolute, prefixed, local, connect,
 * bad-authority or invalid form. relayedRequestLine rebuilds the line that goes on to an origin.
 * targetsOwnListener tells whether a host and port name the proxy's own listener. routeRequest
 * uses that check so that a URL aimed at the proxy itself is handled as if it had been sent to the
 * proxy directly. Every failed expectation prints the line it came from.
 */
#include "proxy/request_line.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/net.h"

namespace {

// One expected parse. Fields that do not apply to a form keep the values the invalid rows show: an
// empty host, port 80 and path "/". Target is set only in local form, and relayed is checked only
// for absolute and prefixed forms.
struct Case {
    std::string line;
    RequestForm form;
    std::string method, host;
    uint16_t port;
    std::string path, target, version, relayed;
};

TEST(RequestLineTest, RoutesByTheThreeForms) {
    const auto kAbs = RequestForm::kAbsolute;
    const auto kPre = RequestForm::kPrefixed;
    const auto kLoc = RequestForm::kLocal;
    const auto kBad = RequestForm::kInvalid;
    // Port digits are read as far as they go, so "h:81x" gives port 81 and path "x", and "00080"
    // gives 80. Brackets count as IPv6 only around a valid address. The last row is built with
    // explicit lengths (24, 3 and 16) so that the NUL byte survives, which a plain literal would
    // cut off.
    const Case cases[] = {
        {"GET http://h/a?b HTTP/1.1", kAbs, "GET", "h", 80, "/a?b", "", "HTTP/1.1", "GET /a?b HTTP/1.1"},
        {"GET http://h HTTP/1.0", kAbs, "GET", "h", 80, "/", "", "HTTP/1.0", "GET / HTTP/1.0"},
        {"POST http://127.0.0.1:8000/x HTTP/1.1", kAbs, "POST", "127.0.0.1", 8000, "/x", "", "HTTP/1.1",
         "POST /x HTTP/1.1"},
        {"GET http://h:00080 HTTP/1.1", kAbs, "GET", "h", 80, "/", "", "HTTP/1.1", "GET / HTTP/1.1"},
        // a colon followed by letters is no port: the path takes it
        {"GET http://h:abc/x HTTP/1.1", kAbs, "GET", "h", 80, ":abc/x", "", "HTTP/1.1", "GET :abc/x HTTP/1.1"},
        {"GET http://h:/x HTTP/1.1", kAbs, "GET", "h", 80, ":/x", "", "HTTP/1.1", "GET :/x HTTP/1.1"},
        {"GET http://h:81x HTTP/1.1", kAbs, "GET", "h", 81, "x", "", "HTTP/1.1", "GET x HTTP/1.1"},
        {"GET /http://h:8000/x HTTP/1.1", kPre, "GET", "h", 8000, "/x", "", "HTTP/1.1", "GET /x HTTP/1.1"},
        {"GET /http://h HTTP/1.0", kPre, "GET", "h", 80, "/", "", "HTTP/1.0", "GET / HTTP/1.0"},
        {"GET / HTTP/1.1", kLoc, "GET", "", 80, "/", "/", "HTTP/1.1", ""},
        {"GET /index.txt HTTP/1.1", kLoc, "GET", "", 80, "/", "/index.txt", "HTTP/1.1", ""},
        {"GET /?quit HTTP/1.0", kLoc, "GET", "", 80, "/", "/?quit", "HTTP/1.0", ""},
        {"GET https://h/ HTTP/1.1", kLoc, "GET", "", 80, "/", "https://h/", "HTTP/1.1", ""},
        {"GET http://[::1]:8080/x HTTP/1.1", kAbs, "GET", "::1", 8080, "/x", "", "HTTP/1.1", "GET /x HTTP/1.1"},
        {"GET http://[2001:db8::7] HTTP/1.1", kAbs, "GET", "2001:db8::7", 80, "/", "", "HTTP/1.1", "GET / HTTP/1.1"},
        {"GET http://[::ffff:127.0.0.1]:81/a HTTP/1.1", kAbs, "GET", "::ffff:127.0.0.1", 81, "/a", "", "HTTP/1.1",
         "GET /a HTTP/1.1"},
        {"GET /http://[::1]:7144/yp/index.txt HTTP/1.0", kPre, "GET", "::1", 7144, "/yp/index.txt", "", "HTTP/1.0",
         "GET /yp/index.txt HTTP/1.0"},
        // brackets without an IPv6 address are a name, as they always were
        {"GET http://[h]/x HTTP/1.1", kAbs, "GET", "[h]", 80, "/x", "", "HTTP/1.1", "GET /x HTTP/1.1"},
        {"GET http://[:/x HTTP/1.1", kAbs, "GET", "[", 80, ":/x", "", "HTTP/1.1", "GET :/x HTTP/1.1"},
        {"GET  / HTTP/1.1", kBad, "", "", 80, "/", "", "", ""},
        {"GET / http/1.1", kBad, "", "", 80, "/", "", "", ""},
        {"GET / HTTP/1.1 ", kBad, "", "", 80, "/", "", "", ""},
        {"GET /", kBad, "", "", 80, "/", "", "", ""},
        {"", kBad, "", "", 80, "/", "", "", ""},
        {"GET / HTTP/1.1\n", kBad, "", "", 80, "/", "", "", ""},  // the version runs to the very end
        {std::string("GET http://h/\0\xff HTTP/1.1", 24), kAbs, "GET", "h", 80, std::string("/\0\xff", 3), "",
         "HTTP/1.1", std::string("GET /\0\xff HTTP/1.1", 16)},
    };
    for (const auto& c : cases) {
        RequestRoute route = parseRequestLine(c.line);
        EXPECT_EQ(route.form, c.form) << c.line;
        EXPECT_EQ(route.method, c.method) << c.line;
        EXPECT_EQ(route.host, c.host) << c.line;
        EXPECT_EQ(route.port, c.port) << c.line;
        EXPECT_EQ(route.path, c.path) << c.line;
        EXPECT_EQ(route.target, c.target) << c.line;
        EXPECT_EQ(route.version, c.version) << c.line;
        // Only these two forms have a line to relay, so relayedRequestLine is not asked about the
        // others.
        if (c.form == kAbs || c.form == kPre) {
            EXPECT_EQ(relayedRequestLine(route), c.relayed) << c.line;
        }
    }
}

// The authority must be host:port with one to five digits and a value from 1 to 65535, with IPv6
// only inside brackets. Userinfo, a scheme or a path gives kBadAuthority, with an empty host and
// port 80.
TEST(RequestLineTest, RoutesConnectByItsAuthority) {
    const auto kTunnel = RequestForm::kConnect;
    const auto kBadAuth = RequestForm::kBadAuthority;
    const struct {
        std::string line;
        RequestForm form;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"CONNECT h:443 HTTP/1.1", kTunnel, "h", 443},
        {"CONNECT example.org:8443 HTTP/1.0", kTunnel, "example.org", 8443},
        {"CONNECT 192.0.2.7:1 HTTP/1.1", kTunnel, "192.0.2.7", 1},
        {"CONNECT [::1]:65535 HTTP/1.1", kTunnel, "::1", 65535},
        {"CONNECT [2001:db8::7]:00443 HTTP/1.1", kTunnel, "2001:db8::7", 443},
        {"CONNECT h HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT h: HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT :443 HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT h:0 HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT h:65536 HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT h:999999 HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT h:44x HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT ::1:443 HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT [::1] HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT [h]:443 HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT user@h:443 HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT http://h/ HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT /x HTTP/1.1", kBadAuth, "", 80},
        {"CONNECT h:00443 HTTP/1.1", kTunnel, "h", 443},
        {"CONNECT h:000443 HTTP/1.1", kBadAuth, "", 80},  // at most five digits, whatever their value
        {"CONNECT [::1]x:443 HTTP/1.1", kBadAuth, "", 80},
    };
    for (const auto& c : cases) {
        RequestRoute route = parseRequestLine(c.line);
        EXPECT_EQ(route.form, c.form) << c.line;
        EXPECT_EQ(route.method, "CONNECT") << c.line;
        EXPECT_EQ(route.host, c.host) << c.line;
        EXPECT_EQ(route.port, c.port) << c.line;
        // Eight characters skip "CONNECT ", and the last space ends the target. For example,
        // "CONNECT h:443 HTTP/1.1" keeps "h:443", whether the row is accepted or refused.
        EXPECT_EQ(route.target, c.line.substr(8, c.line.rfind(' ') - 8)) << c.line;
    }
    // Only the method's exact name makes a tunnel; a line of another shape is invalid as before.
    EXPECT_EQ(parseRequestLine("connect h:443 HTTP/1.1").form, RequestForm::kLocal);
    EXPECT_EQ(parseRequestLine("CONNECT h:443").form, RequestForm::kInvalid);
    EXPECT_EQ(parseRequestLine("CONNECT h:443 HTTP/1.1\n").form, RequestForm::kInvalid);
}

// A port that does not fit 16 bits throws ConvOverflowError instead of yielding kInvalid. Catching
// only that type lets any other exception fail the test on its own.
TEST(RequestLineTest, RefusesAPortAbove65535) {
    try {
        parseRequestLine("GET http://h:70000/ HTTP/1.1");
        // This is reached only if the parse returned without throwing.
        ADD_FAILURE() << "accepted port 70000";
    } catch (const ConvOverflowError& error) {
        EXPECT_EQ(error.message(), "Error: overflow 70000");
    }
}

TEST(LoopGuardTest, KnowsTheListenerByNumberAndByName) {
    const uint16_t own = 8080;
    const struct {
        const char* host;
        uint16_t port;
        bool own;
    } cases[] = {
        {"127.0.0.1", own, true},       {"localhost", own, true},  {"0.0.0.0", own, true},
        {"127.1", own, true},           {"127.0.0.1", 8081, false}, {"localhost", 80, false},
        {"127.0.0.2", own, false},      {"no-such-host.invalid", own, false},
        {"::ffff:127.0.0.1", own, true}, {"::ffff:0.0.0.0", own, true}, {"::ffff:127.0.0.1", 80, false},
        {"::1", own, false},            {"::", own, false},         {"2130706433", own, true},
        {"ours-second.test", own, true}, {"elsewhere.test", own, false},
    };
    testing_seams::setResolverTable({{"ours-second.test", {"::1", "127.0.0.1"}}, {"elsewhere.test", std::vector<std::string>{"192.0.2.7"}}});
    for (const auto& c : cases) EXPECT_EQ(targetsOwnListener(c.host, c.port, own), c.own) << c.host << ":" << c.port;
    // Clearing the table keeps these fixed names out of later tests.
    testing_seams::setResolverTable({});
}

TEST(LoopGuardTest, RoutesAUrlToItselfAsIfSentStraightToTheProxy) {
    const struct {
        std::string line;
        RequestForm form;
        std::string target;  // local form
        std::string host;    // prefixed form
        std::string path;
    } cases[] = {
        {"GET http://127.0.0.1:8080/?quit HTTP/1.1", RequestForm::kLocal, "/?quit", "", "/"},
        {"GET http://localhost:8080/x HTTP/1.1", RequestForm::kLocal, "/x", "", "/"},
        {"GET http://127.0.0.1:8080 HTTP/1.1", RequestForm::kLocal, "/", "", "/"},
        {"GET /http://127.0.0.1:8080/yp/index.txt HTTP/1.0", RequestForm::kLocal, "/yp/index.txt", "", "/"},
        {"GET http://127.0.0.1:8080/http://example.org/y HTTP/1.1", RequestForm::kPrefixed, "", "example.org", "/y"},
        {"GET http://127.0.0.1:8080/http://localhost:8080/http://h:81/z HTTP/1.1", RequestForm::kPrefixed, "", "h",
         "/z"},
        {"GET http://127.0.0.1:8081/x HTTP/1.1", RequestForm::kAbsolute, "", "127.0.0.1", "/x"},
        {"GET http://127.0.0.1:8080/  HTTP/1.1", RequestForm::kInvalid, "", "", "/"},
        {"GET http://[::ffff:127.0.0.1]:8080/?status HTTP/1.1", RequestForm::kLocal, "/?status", "", "/"},
        {"GET http://0.0.0.0:8080/http://[::1]:8080/v HTTP/1.1", RequestForm::kPrefixed, "", "::1", "/v"},
        {"CONNECT 127.0.0.1:8080 HTTP/1.1", RequestForm::kConnect, "127.0.0.1:8080", "127.0.0.1", "/"},
    };
    for (const auto& c : cases) {
        // 8080 is the listener port every case addresses as its own.
        RequestRoute route = routeRequest(c.line, 8080);
        EXPECT_EQ(route.form, c.form) << c.line;
        EXPECT_EQ(route.target, c.target) << c.line;
        EXPECT_EQ(route.host, c.host) << c.line;
        EXPECT_EQ(route.path, c.path) << c.line;
    }
}

}  // namespace

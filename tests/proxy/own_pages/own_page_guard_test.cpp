// Who may ask for the proxy's own pages: the names that are the proxy's, its
// own origins, the rule over routed requests, the console line of a refusal,
// and the running proxy answering a table of requests (served, or 403 with no
// effect: still running after a refused /?quit, nothing relayed after a
// refused prefixed request).
#include "proxy/own_pages/own_page_guard.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "http/header_fields.h"
#include "proxy/console.h"
#include "proxy/own_pages/own_pages.h"
#include "proxy/request_line.h"
#include "support/fake_server.h"
#include "support/origin_server.h"
#include "support/proxy_process.h"

namespace {

// The listener's port in the unit tests; every name and origin check below is made against it.
constexpr uint16_t kPort = 8080;

TEST(OwnPageGuardTest, HostNamesTheProxyByItsOwnNamesAtItsPort) {
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"localhost", true},
        {"LocalHost:8080", true},
        {"localhost.:8080", true},  // the same name written whole; DNS never answers for it
        {"app.localhost:8080", true},
        {"A-1.b.LOCALHOST.", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"127.0.0.1:08080", true},
        {"", false},
        {"127.0.0.1:8081", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:80800", false},
        {"127.0.0.1:8080:8080", false},
        {"localhost:80", false},
        {"evil.example", false},
        {"evil.example:8080", false},
        {"localhost.evil.example:8080", false},
        {"evillocalhost:8080", false},
        {".localhost", false},
        {"x..localhost", false},
        {"localhost..", false},
        {"127.0.0.1.", false},
        {"127.1:8080", false},  // only the usual spellings are the proxy's names
        {"0.0.0.0:8080", false},
        {"[::1]:8081", false},
        {"[::1", false},
        {"::1", false},
        {"[0:0:0:0:0:0:0:1]:8080", false},
        {"user@127.0.0.1:8080", false},
        {"127.0.0.1:8080/x", false},
        {"127.0.0.1 :8080", false},
        {"loc\xc3\xa1lhost", false},
        {std::string("localhost\0", 10), false},
    };
    // The failing value is streamed so the case shows in the output.
    for (const auto& [value, named] : cases) EXPECT_EQ(hostNamesProxy(value, kPort), named) << value;
}

// Only http with the exact host and port passes; scheme and host compare case-insensitively, a
// missing port means 80, and a trailing slash, space or second origin is refused, as are null and
// the empty string.
TEST(OwnPageGuardTest, OnlyThePagesOfTheProxyItselfAreItsOrigins) {
    const std::pair<std::string, bool> cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://localhost:8080", true},
        {"HTTP://LOCALHOST:8080", true},
        {"http://[::1]:8080", true},
        {"http://app.localhost:8080", true},
        {"null", false},
        {"", false},
        {"http://127.0.0.1:8081", false},
        {"http://127.0.0.1", false},  // port 80
        {"https://127.0.0.1:8080", false},
        {"http://evil.example:8080", false},
        {"http://127.0.0.1:8080/", false},
        {"http://127.0.0.1:8080 ", false},
        {"http://127.0.0.1:8080, http://evil.example", false},
    };
    for (const auto& [value, own] : cases) EXPECT_EQ(isOwnOrigin(value, kPort), own) << value;
    // With no port the origin matches only a listener on port 80.
    EXPECT_TRUE(isOwnOrigin("http://localhost", 80));
    EXPECT_FALSE(isOwnOrigin("http://localhost:81", 80));
}

// The listener at 8080: 127.0.0.1, 127.1 and localhost, and a name of another
// site that DNS now answers with 127.0.0.1 (a rebinding attack).
bool isListener(const std::string& host, uint16_t port) {
    // Called by routeRequest for each URL host: lower-cases the name, then accepts port 8080 with
    // the loopback names and rebound.example, so those routes reach the guard's own URL-name rule.
    std::string name = host;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return port == kPort && (name == "127.0.0.1" || name == "127.1" || name == "localhost" || name == "::1" ||
                             name == "rebound.example");
}

// Order of checks, as the mixed cases show: Host, then Sec-Fetch-Site, then Origin. A missing Host
// passes but an empty one does not; two Host fields, named in any case, are refused even when
// equal. Sec-Fetch-Site passes only as none or same-origin, compared case-insensitively, and a
// repeated field is refused.
TEST(OwnPageGuardTest, RefusesRequestsToTheProxyFromOtherSitesOrByOtherNames) {
    using R = OwnPageRefusal;
    const struct Case {
        std::string line;
        HeaderFields headers;
        bool addressed;  // to the proxy itself
        R refusal;
    } cases[] = {
        {"GET /?quit HTTP/1.1", {}, true, R::kNone},
        {"GET /?quit HTTP/1.1", {{"Host", "127.0.0.1:8080"}}, true, R::kNone},
        {"GET /?quit HTTP/1.1", {{"Host", "evil.example:8080"}}, true, R::kHostNotOurs},
        {"GET /?quit HTTP/1.1", {{"Host", ""}}, true, R::kHostNotOurs},
        {"GET /?quit HTTP/1.1", {{"Host", "127.0.0.1:8080"}, {"host", "127.0.0.1:8080"}}, true, R::kSeveralHosts},
        {"GET /?quit HTTP/1.1", {{"Sec-Fetch-Site", "none"}}, true, R::kNone},
        {"GET /?quit HTTP/1.1", {{"Sec-Fetch-Site", "same-origin"}}, true, R::kNone},
        {"GET /?quit HTTP/1.1", {{"Sec-Fetch-Site", "cross-site"}}, true, R::kOtherSiteFetch},
        {"GET /?quit HTTP/1.1", {{"Sec-Fetch-Site", "same-site"}}, true, R::kOtherSiteFetch},
        {"GET /?quit HTTP/1.1", {{"Sec-Fetch-Site", "Cross-Site"}}, true, R::kOtherSiteFetch},
        {"GET /?quit HTTP/1.1", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "none"}}, true, R::kOtherSiteFetch},
        {"GET /?quit HTTP/1.1", {{"Origin", "http://127.0.0.1:8080"}}, true, R::kNone},
        {"GET /?quit HTTP/1.1", {{"Origin", "http://evil.example"}}, true, R::kForeignOrigin},
        {"GET /?quit HTTP/1.1", {{"Origin", "null"}}, true, R::kForeignOrigin},
        {"POST /?quit HTTP/1.1", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "same-origin"},
                                  {"Origin", "http://localhost:8080"}}, true, R::kNone},
        // The Host is checked first, then Sec-Fetch-Site, then Origin.
        {"GET /?status HTTP/1.1", {{"Host", "evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, true,
         R::kHostNotOurs},
        {"GET /?status HTTP/1.1", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, true, R::kOtherSiteFetch},
        // The prefixed form is addressed to the proxy, whatever URL follows.
        {"GET /http://127.0.0.1:9000/secret.txt HTTP/1.1", {{"Host", "127.0.0.1:8080"}}, true, R::kNone},
        {"GET /http://127.0.0.1:9000/secret.txt HTTP/1.0", {}, true, R::kNone},
        {"GET /http://127.0.0.1:9000/secret.txt HTTP/1.1", {{"Host", "evil.example:8080"}}, true, R::kHostNotOurs},
        {"GET /http://127.0.0.1:9000/secret.txt HTTP/1.1", {{"Sec-Fetch-Site", "cross-site"}}, true,
         R::kOtherSiteFetch},
        // A prefixed URL naming the proxy: its Host and its URL both name it.
        {"GET /http://127.0.0.1:8080/?quit HTTP/1.1", {{"Host", "evil.example:8080"}}, true, R::kHostNotOurs},
        {"GET /http://rebound.example:8080/?quit HTTP/1.1", {{"Host", "127.0.0.1:8080"}}, true, R::kUrlNameNotOurs},
        // An absolute URL to another host is relayed for anyone.
        {"GET http://example.org/ HTTP/1.1",
         {{"Host", "evil.example"}, {"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, false, R::kNone},
        {"CONNECT example.org:443 HTTP/1.1", {{"Host", "example.org:443"}, {"Origin", "null"}}, false, R::kNone},
        // An absolute URL to the listener names it itself: the Host does not
        // count, the URL's name does, and so does the cross-site rule.
        {"GET http://127.0.0.1:8080/?quit HTTP/1.1", {{"Host", "evil.example:8080"}}, true, R::kNone},
        {"GET http://127.1:8080/?quit HTTP/1.1", {}, true, R::kNone},
        {"GET http://[::1]:8080/?quit HTTP/1.1", {}, true, R::kNone},
        {"GET http://LOCALHOST:8080/?quit HTTP/1.1", {}, true, R::kNone},
        {"GET http://127.0.0.1:8080/?quit HTTP/1.1", {{"Sec-Fetch-Site", "cross-site"}}, true, R::kOtherSiteFetch},
        {"GET http://127.0.0.1:8080/?quit HTTP/1.1", {{"Origin", "http://evil.example"}}, true, R::kForeignOrigin},
        {"GET http://rebound.example:8080/?quit HTTP/1.1", {{"Host", "rebound.example:8080"}}, true,
         R::kUrlNameNotOurs},
        {"GET http://localhost:8080/http://rebound.example:8080/ HTTP/1.1", {}, true, R::kUrlNameNotOurs},
        {"GET http://localhost:8080/http://127.0.0.1:9000/secret.txt HTTP/1.1", {}, true, R::kNone},
    };
    for (const Case& c : cases) {
        // Routing first decides whether the request is for the proxy: absolute URLs to other hosts
        // and CONNECT are relayed and never checked, while the prefixed /URL form and absolute
        // URLs to the listener are checked; for the latter the Host is ignored and the URL's name
        // is judged, where 127.1 passes though hostNamesProxy refuses it as a Host, and
        // rebound.example is refused.
        RequestRoute route = routeRequest(c.line, isListener);
        EXPECT_EQ(isAddressedToProxy(route), c.addressed) << c.line;
        // Only requests for the proxy reach the guard.
        if (c.addressed) {
            EXPECT_EQ(checkOwnPageRequest(c.headers, route, kPort), c.refusal) << c.line;
        }
    }
}

// A refused target keeps its printable ASCII; every other byte, control codes, DEL, CR, LF and
// each byte of a multi-byte character, becomes % and two upper-case hex digits, so no ESC byte
// reaches the console.
TEST(OwnPageGuardTest, TheConsoleLineShowsClientBytesOnlyInASafeForm) {
    EXPECT_EQ(refusalLine("/?quit", OwnPageRefusal::kHostNotOurs),
              "Refused /?quit: its Host does not name this proxy.");
    EXPECT_EQ(refusalLine("/?st\x1b[2J\x07\x7f\xff\r\n", OwnPageRefusal::kOtherSiteFetch),
              "Refused /?st%1B[2J%07%7F%FF%0D%0A: a page of another site sent it (Sec-Fetch-Site).");
    EXPECT_EQ(refusalLine("/\xe3\x81\x82", OwnPageRefusal::kForeignOrigin),
              "Refused /%E3%81%82: a page of another site sent it (Origin).");
    // A long target is cut, never inside an escape.
    EXPECT_EQ(consoleSafe(std::string(300, 'a')), std::string(kConsoleTextLimit, 'a') + "...");
    // Trace with limit L: L-1 letters plus \x01 would print as the letters and %01, L+2
    // characters, so the whole escape is dropped and ... follows the letters.
    EXPECT_EQ(consoleSafe(std::string(kConsoleTextLimit - 1, 'a') + "\x01"),
              std::string(kConsoleTextLimit - 1, 'a') + "...");
    // Text exactly at the limit is kept whole, with no ...
    EXPECT_EQ(consoleSafe(std::string(kConsoleTextLimit, 'a')), std::string(kConsoleTextLimit, 'a'));
}

// The running proxy.
class OwnPageGuardProcessTest : public ::testing::Test {
protected:
    // A new proxy process per test, with localhost:7144 as its PeerCast address; port_ receives
    // the port it listens on.
    void SetUp() override { proxy_ = fake::ProxyProcess::startProxy("localhost:7144", &port_); }

    // `text` with PORT for the proxy's port and ORIGIN for the origin's.
    std::string fill(std::string text) {
        // Replaces every PORT, then every ORIGIN, with the decimal port, searching from the start
        // after each replacement; this ends because digits never contain either mark.
        for (const auto& [mark, port] : {std::pair<std::string, uint16_t>{"PORT", port_}, {"ORIGIN", origin_.port()}}) {
            for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), std::to_string(port));
        }
        return text;
    }

    // Answers any request with a fixed six-byte body; the number of requests it has seen shows
    // whether the proxy relayed.
    fake::OriginServer origin_{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"};
    std::unique_ptr<fake::ProxyProcess> proxy_;
    uint16_t port_ = 0;
};

// The body is "Refused: <reason>." plus a newline, and Content-Length counts that newline.
std::string forbidden(const std::string& reason) {
    const std::string body = "Refused: " + reason + ".\n";
    return "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each refused case must answer 403, print exactly one Refused line, never reach the origin, and
// leave the process running, even for /?quit and POST; the served cases relay to the origin or
// answer the proxy's own pages as usual.
TEST_F(OwnPageGuardProcessTest, ServesTheProxysOwnClientsAndRefusesPagesOfOtherSites) {
    const std::string relayed = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
    const std::string empty = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
    // Only the first three head fields of the status page, whose rest is not fixed here.
    const std::string status = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n";
    const std::string host = refusalReason(OwnPageRefusal::kHostNotOurs);
    const std::string hosts = refusalReason(OwnPageRefusal::kSeveralHosts);
    const std::string site = refusalReason(OwnPageRefusal::kOtherSiteFetch);
    const std::string origin = refusalReason(OwnPageRefusal::kForeignOrigin);
    const struct Case {
        std::string request;
        std::string answer;  // whole, or the head's start for the status page
        std::string line;    // the console line besides "Incoming from", if any
        bool reachesOrigin;
    } cases[] = {
        // Refused, with no effect.
        {"GET /?quit HTTP/1.1\r\nHost: evil.example:PORT\r\n\r\n", forbidden(host),
         "Refused /?quit: " + host + ".", false},
        {"GET /?quit HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nSec-Fetch-Site: cross-site\r\n\r\n", forbidden(site),
         "Refused /?quit: " + site + ".", false},
        {"GET /?quit HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nSec-Fetch-Site: same-site\r\n\r\n", forbidden(site),
         "Refused /?quit: " + site + ".", false},
        {"GET /?quit HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nOrigin: http://evil.example\r\n\r\n", forbidden(origin),
         "Refused /?quit: " + origin + ".", false},
        {"GET /?quit HTTP/1.1\r\nOrigin: null\r\n\r\n", forbidden(origin), "Refused /?quit: " + origin + ".", false},
        {"GET /?quit HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nHost: evil.example\r\n\r\n", forbidden(hosts),
         "Refused /?quit: " + hosts + ".", false},
        {"GET /?quit HTTP/1.1\r\nHost:\r\n\r\n", forbidden(host), "Refused /?quit: " + host + ".", false},
        {"POST /?quit HTTP/1.1\r\nHost: evil.example:PORT\r\nContent-Length: 4\r\n\r\nbody", forbidden(host),
         "Refused /?quit: " + host + ".", false},
        {"GET /?status HTTP/1.1\r\nHost: evil.example:PORT\r\n\r\n", forbidden(host),
         "Refused /?status: " + host + ".", false},
        {"GET / HTTP/1.1\r\nHost: evil.example:PORT\r\n\r\n", forbidden(host), "Refused /: " + host + ".", false},
        {"GET /http://127.0.0.1:ORIGIN/secret.txt HTTP/1.1\r\nHost: evil.example:PORT\r\n\r\n", forbidden(host),
         "Refused /http://127.0.0.1:ORIGIN/secret.txt: " + host + ".", false},
        {"GET /http://127.0.0.1:ORIGIN/secret.txt HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nSec-Fetch-Site: cross-site\r\n\r\n",
         forbidden(site), "Refused /http://127.0.0.1:ORIGIN/secret.txt: " + site + ".", false},
        {"GET http://127.0.0.1:PORT/?quit HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nSec-Fetch-Site: cross-site\r\n\r\n",
         forbidden(site), "Refused http://127.0.0.1:PORT/?quit: " + site + ".", false},
        {"GET /?quit\x1b]0;owned\x07 HTTP/1.1\r\nHost: evil.example:PORT\r\n\r\n", forbidden(host),
         "Refused /?quit%1B]0;owned%07: " + host + ".", false},
        // Served as before.
        {"GET /http://127.0.0.1:ORIGIN/secret.txt HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nUser-Agent: list reader\r\n\r\n",
         relayed, "", true},
        {"GET /http://127.0.0.1:ORIGIN/secret.txt HTTP/1.0\r\n\r\n", relayed, "", true},
        {"GET http://127.0.0.1:ORIGIN/secret.txt HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
         "Sec-Fetch-Site: cross-site\r\n\r\n",
         relayed, "", true},
        {"GET /?status HTTP/1.1\r\nHost: localhost:PORT\r\n\r\n", status, "", false},
        {"GET /?status HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: none\r\n\r\n", status, "", false},
        {"GET /?status HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nSec-Fetch-Site: same-origin\r\n"
         "Origin: http://127.0.0.1:PORT\r\n\r\n", status, "", false},
        {"GET / HTTP/1.1\r\nHost: [::1]:PORT\r\n\r\n", empty, "", false},
        {"GET http://localhost:PORT/ HTTP/1.1\r\nHost: localhost:PORT\r\n\r\n", empty, "", false},
    };
    size_t relays = 0;
    size_t refusals = 0;
    for (const Case& c : cases) {
        const std::string request = fill(c.request);
        const std::string name = request.substr(0, request.find('\r'));
        // The count of lines printed so far; waitForLine starts after them, so the line it finds
        // belongs to this request.
        const size_t from = proxy_->stdoutLines().size();
        const std::string answer = fake::exchange(port_, request);
        const std::string expected = fill(c.answer);
        // The status page is compared on its head start only, every other answer whole; c.answer
        // is matched against status before fill, which works because status has no marks.
        EXPECT_EQ(answer.substr(0, c.answer == status ? status.size() : std::string::npos), expected) << name;
        if (c.reachesOrigin) ++relays;
        // The count must match the relaying cases so far, so a refused prefixed request that
        // reached the origin would fail here.
        EXPECT_EQ(origin_.requests().size(), relays) << name;
        if (!c.line.empty()) {
            EXPECT_GE(proxy_->waitForLine(fill(c.line), 10000, from), 0) << name;
            ++refusals;
        }
        // -1 from a wait of 0 means the process is still running after the request.
        EXPECT_EQ(proxy_->waitForExit(0), -1) << name;
    }
    // No stdout line may hold an ESC byte, and the number of Refused lines must equal the cases
    // that expected one, so no refusal prints twice or without cause.
    size_t refusedLines = 0;
    for (const std::string& line : proxy_->stdoutLines()) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        if (line.rfind("Refused ", 0) == 0) ++refusedLines;
    }
    EXPECT_EQ(refusedLines, refusals);
    // /?quit as curl sends it still stops the proxy.
    EXPECT_EQ(fake::exchange(port_, fill("GET /?quit HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nUser-Agent: curl/7.88.1\r\n"
                                         "Accept: */*\r\n\r\n")),
              empty);
    // A /?quit with the proxy's own Host and no Sec-Fetch-Site or Origin passes the guard, gets
    // the empty 200, and ends the process with code 0.
    EXPECT_EQ(proxy_->waitForExit(), 0);
    // Nothing was written to stderr over the whole run.
    EXPECT_EQ(proxy_->stderrText(), "");
}

}  // namespace

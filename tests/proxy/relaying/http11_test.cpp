// HTTP/1.1 through the built binary, as real clients (curl, python3) and raw
// sockets meet it: bodies on every method, chunked both ways, every header
// line in order without the hop-by-hop ones, Expect, the head limits, the
// error answers and HEAD to the proxy's own answers.
#include <gtest/gtest.h>

#include "support/echo_origin.h"
#include "support/fake_server.h"
#include "support/host_command.h"
#include "support/proxy_process.h"

namespace {

// Standard output of a shell command of the host (curl, python3).
std::string run(const std::string& command) {
    return fake::runHostCommand(command).value_or("(no host to run it: " + command + ")");
}

// A file of the host (for curl to send) holding `size` copies of `byte` and
// then `last`; removed with the object.
class HostFile {
public:
    HostFile(size_t size, char byte, const std::string& last = "") {
        path_ = run("mktemp /tmp/tovix_http11_XXXXXX");
        path_ = path_.substr(0, path_.find('\n'));
        run("{ head -c " + std::to_string(size) + " /dev/zero | tr '\\0' '" + byte + "'; printf '%s' '" + last +
            "'; } > " + path_);
    }
    ~HostFile() { run("rm -f " + path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What arrives on `socket` until the close, and whether the close was a reset.
std::pair<std::string, bool> readToClose(fake::RawSocket socket) {
    fake::setReceiveTimeout(socket, 10000);
    std::string received;
    char buffer[65536];
    for (;;) {
        std::ptrdiff_t got = fake::receiveSome(socket, buffer, sizeof buffer);
        if (got > 0) {
            received.append(buffer, static_cast<size_t>(got));
            continue;
        }
        return {received, got < 0 && fake::lastCallWasReset()};
    }
}

std::string statusLineOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class Http11Test : public ::testing::Test {
protected:
    void SetUp() override { proxy_ = fake::ProxyProcess::startProxy("localhost:7144", &port_); }

    std::string proxyUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    static std::string originUrl(uint16_t port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string curl(const std::string& args) {
        return run("curl -s -S --max-time 10 --expect100-timeout 20 -x " + proxyUrl() + " " + args + " 2>&1");
    }
    std::string ask(const std::string& request) { return fake::exchange(port_, request, 10000); }

    std::unique_ptr<fake::ProxyProcess> proxy_;
    uint16_t port_ = 0;
};

// A body on any method reaches the origin whole, with its length, and the
// answer comes back (curl prints the echoed request's body end).
TEST_F(Http11Test, EveryMethodCarriesItsBody) {
    const std::string body = std::string(999, 'b') + "!";
    const HostFile file(999, 'b', "!");
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "PROPFIND", "PROPPATCH", "MKCOL", "GET", "OPTIONS"}) {
        fake::EchoOrigin origin;
        std::string answer = curl(std::string("-X ") + method +  " --data-binary @" + file.path() + " -H 'Expect:' " +
                                  originUrl(origin.port(), "/dav/"));
        ASSERT_TRUE(origin.waitForRequests(1)) << method;
        const std::string request = origin.requests().front();
        EXPECT_EQ(request.substr(0, request.find("\r\n")), std::string(method) + " /dav/ HTTP/1.1");
        EXPECT_NE(request.find("\r\nContent-Length: 1000\r\n"), std::string::npos) << method;
        EXPECT_EQ(request.substr(request.size() - body.size()), body) << method;
        EXPECT_EQ(answer, request) << method;
    }
}

// Chunked both ways, extensions and trailers included, byte for byte: the
// origin gets the client's chunks as sent, the client the origin's.
TEST_F(Http11Test, ChunkedBodiesPassAsChunksBothWays) {
    const std::string chunks = "4;ext=1\r\nabcd\r\n1 ; name=\"v\"\r\ne\r\n0\r\nX-Trailer: t\r\n\r\n";
    const std::string answerHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n";
    fake::EchoOrigin origin([&](const std::string&) { return answerHead + chunks; });
    const std::string request = "PUT " + originUrl(origin.port(), "/c") +
                                " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
    EXPECT_EQ(ask(request), answerHead + chunks);
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(origin.requests().front(),
              "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks);

    // Real clients: curl uploads chunked, python3 reads a chunked answer.
    fake::EchoOrigin echo([](const std::string& got) {
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" +
               std::to_string(got.size() % 10) + "\r\n" + got.substr(0, got.size() % 10) + "\r\n0\r\n\r\n";
    });
    curl("-H 'Transfer-Encoding: chunked' --data-binary 'abc' " + originUrl(echo.port(), "/up"));
    ASSERT_TRUE(echo.waitForRequests(1));
    EXPECT_NE(echo.requests().front().find("\r\n\r\n3\r\nabc\r\n0\r\n\r\n"), std::string::npos);
    const std::string script =
        "import urllib.request\n"
        "opener = urllib.request.build_opener(urllib.request.ProxyHandler({'http': '" + proxyUrl() + "'}))\n"
        "print(opener.open('" + originUrl(echo.port(), "/py") + "', timeout=10).read().decode()[:5])\n";
    EXPECT_EQ(run("python3 -c \"" + script + "\" 2>&1"), "hello\n");
}

// Every line passes in the order received, repeated names included; only the
// hop-by-hop fields go, named in any case.
TEST_F(Http11Test, HeaderLinesPassInOrderWithoutTheHopByHopOnes) {
    const std::string answer =
        "HTTP/1.1 207 Multi-Status\r\nSet-Cookie: a=1\r\nDAV: 1\r\nset-cookie: b=2\r\nDAV: 2\r\n"
        "Connection: keep-alive, X-Origin-Hop\r\nX-Origin-Hop: 1\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok";
    fake::EchoOrigin origin([&](const std::string&) { return answer; });
    const std::string request = "PROPFIND " + originUrl(origin.port(), "/d") +
                                " HTTP/1.1\r\nZ: 1\r\nconnection: X-Hop\r\nX-Hop: 1\r\nA: 2\r\nProxy-Connection: "
                                "keep-alive\r\nte: trailers\r\nUpgrade: h2c\r\nProxy-Authorization: Basic eDp5\r\n"
                                "Authorization: Basic eTp6\r\nZ: 3\r\nContent-Length: 3\r\n\r\n<x>";
    EXPECT_EQ(ask(request), "HTTP/1.1 207 Multi-Status\r\nSet-Cookie: a=1\r\nDAV: 1\r\nset-cookie: b=2\r\nDAV: 2\r\n"
                            "Content-Length: 2\r\nConnection: close\r\n\r\nok");
    ASSERT_TRUE(origin.waitForRequests(1));
    EXPECT_EQ(origin.requests().front(),
              "PROPFIND /d HTTP/1.1\r\nZ: 1\r\nA: 2\r\nAuthorization: Basic eTp6\r\nZ: 3\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\n<x>");
    // python3 sees both cookies.
    const std::string script =
        "import urllib.request\n"
        "opener = urllib.request.build_opener(urllib.request.ProxyHandler({'http': '" + proxyUrl() + "'}))\n"
        "r = opener.open(urllib.request.Request('" + originUrl(origin.port(), "/py") + "', method='PROPFIND'), "
        "timeout=10)\n"
        "print(r.headers.get_all('Set-Cookie'), r.headers.get_all('DAV'))\n";
    EXPECT_EQ(run("python3 -c \"" + script + "\" 2>&1"), "['a=1', 'b=2'] ['1', '2']\n");
}

// A client that waits for "100 Continue" gets it as soon as the origin sends
// it; an origin that answers at once ends the request without the body.
TEST_F(Http11Test, ExpectContinueIsRelayedAtOnce) {
    fake::EchoOrigin continuing(fake::EchoOrigin::echo, [](fake::Connection& connection, const std::string&) {
        connection.send("HTTP/1.1 100 Continue\r\n\r\n");
        return true;
    });
    fake::EchoOrigin refusing([](const std::string&) { return "HTTP/1.1 401 Unauthorized\r\nContent-Length: 1\r\n\r\nx"; },
                              [](fake::Connection&, const std::string&) { return false; });
    for (bool early : {false, true}) {
        fake::EchoOrigin& origin = early ? refusing : continuing;
        fake::Connection client(fake::connectTo(port_));
        client.send("PUT " + originUrl(origin.port(), "/e") +
                    " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        std::string first;
        ASSERT_TRUE(client.readUntil("\r\n\r\n", &first)) << early;  // before any byte of the body
        if (early) {
            EXPECT_EQ(first, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 1\r\n\r\n");
            EXPECT_EQ(client.readToEnd(), "x");
            ASSERT_TRUE(origin.waitForRequests(1));
            EXPECT_EQ(origin.requests().front(),
                      "PUT /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
            continue;
        }
        EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
        client.send("hello");
        std::string rest = client.readToEnd();
        EXPECT_EQ(rest.substr(rest.size() - 5), "hello");
    }
    // A client that sends its body without waiting, to an origin that sends
    // no 100, is read as usual.
    fake::EchoOrigin plain;
    std::string answer = ask("PUT " + originUrl(plain.port(), "/n") +
                             " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(answer.substr(answer.size() - 5), "hello");
    // curl sends 3 MB once the 100 arrives; waiting out its own timer would
    // run past --max-time.
    const HostFile file(3u << 20, 'e');
    std::string status =
        curl("-o /dev/null -w '%{http_code}' -T " + file.path() + " " + originUrl(continuing.port(), "/big"));
    EXPECT_EQ(status, "200");
}

// Framing that could be read two ways, and heads past their limits, are
// refused with an answer that says why; nothing reaches the origin.
TEST_F(Http11Test, RefusesConflictingFramingAndHeadsPastTheirLimits) {
    fake::EchoOrigin origin;
    const std::string target = originUrl(origin.port(), "/x");
    std::string manyLines;
    for (int i = 0; i < 101; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
    std::string largeHead;
    while (largeHead.size() <= 64 * 1024) largeHead += "X-Large: " + std::string(4000, 'l') + "\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {"POST " + target + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", "400 Bad Request"},
        {"POST " + target + " HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabcd", "400 Bad Request"},
        {"POST " + target + " HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400 Bad Request"},
        {"POST " + target + " HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 Bad Request"},
        {"PUT " + target + " HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400 Bad Request"},
        {"GET " + target + " HTTP/1.1\r\n" + manyLines + "\r\n", "431 Request Header Fields Too Large"},
        {"GET " + target + " HTTP/1.1\r\n" + largeHead + "\r\n", "431 Request Header Fields Too Large"},
        {"GET " + target + "?" + std::string(5000, 'q') + " HTTP/1.1\r\n\r\n", "414 URI Too Long"},
        {"GET\t/ HTTP/1.1\r\n\r\n", "400 Bad Request"},
    };
    for (const auto& [request, status] : cases) {
        EXPECT_EQ(statusLineOf(ask(request)), "HTTP/1.1 " + status) << request.substr(0, 80);
    }
    EXPECT_TRUE(origin.requests().empty());

    // Broken chunks in a request body: the origin has the part before them,
    // the client a 400.
    fake::EchoOrigin partial(fake::EchoOrigin::echo, [](fake::Connection& connection, const std::string&) {
        connection.readToEnd();
        return false;
    });
    std::string answer = ask("PUT " + originUrl(partial.port(), "/p") +
                             " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nxyz\r\n");
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(answer.find("Malformed chunked request body."), std::string::npos);
}

// What the origin sends wrong, or not at all, is a 502 while the client has
// nothing yet; a chunked answer that breaks off later ends with a reset.
TEST_F(Http11Test, AnswersBadGatewayOrResetsTheClient) {
    std::string largeHead = "HTTP/1.1 200 OK\r\n";
    while (largeHead.size() <= 64 * 1024) largeHead += "X-Large: " + std::string(4000, 'l') + "\r\n";
    const std::string answers[] = {
        largeHead + "Content-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "HTTP/1.1 200 OK\r\nContent-Le",
        "HTTP/1.1 100 Continue\r\n" + largeHead,
    };
    for (const std::string& answer : answers) {
        fake::EchoOrigin origin([&](const std::string&) { return answer; });
        std::string got = ask("GET " + originUrl(origin.port(), "/") + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusLineOf(got.substr(got.rfind("HTTP/1.1 5"))), "HTTP/1.1 502 Bad Gateway") << answer.substr(0, 80);
    }
    const std::string unused = std::to_string(fake::unusedPort());
    EXPECT_EQ(run("curl -s -w ' %{http_code}' -x " + proxyUrl() + " http://127.0.0.1:" + unused + "/"),
              "Cannot reach 127.0.0.1:" + unused + ": connect 127.0.0.1:" + unused + ": refused\n 502");

    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string broken : {"5\r\nhel", "3\r\nabc\r\nzz\r\n"}) {
        fake::EchoOrigin origin([&](const std::string&) { return head + broken; });
        fake::RawSocket socket = fake::connectTo(port_);
        ASSERT_TRUE(fake::sendAll(socket, "GET " + originUrl(origin.port(), "/") + " HTTP/1.1\r\n\r\n"));
        auto [received, reset] = readToClose(socket);
        fake::closeSocket(socket);
        if (fake::whyResetsLookOrderly().empty()) {
            EXPECT_TRUE(reset) << broken;
        }
        EXPECT_EQ(received.substr(0, head.size()), head) << broken;
        EXPECT_EQ(received.find("zz"), std::string::npos) << broken;
    }
    if (!fake::whyResetsLookOrderly().empty()) GTEST_SKIP() << "the resets not seen: " << fake::whyResetsLookOrderly();
}

// HEAD to the proxy's own answers: the same head, no body.
TEST_F(Http11Test, HeadGetsTheProxysOwnAnswersWithoutBody) {
    for (const char* target : {"/", "/?status"}) {
        std::string full = ask(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
        std::string head = ask(std::string("HEAD ") + target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(head, full.substr(0, full.find("\r\n\r\n") + 4)) << target;
        EXPECT_NE(head.find("Content-Length: "), std::string::npos) << target;
    }
}

}  // namespace

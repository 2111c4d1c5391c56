// CONNECT tunnels and IPv6 origins through the built binary, and the tunnel's
// idle limit in process through the monotonic clock seam.
#include "proxy/relaying/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/stream.h"
#include "support/fake_server.h"
#include "support/host_command.h"
#include "support/proxy_process.h"
#include "support/status_lines.h"
#include "tovix/socket.h"

namespace {

const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr int kPatienceMs = 20000;

using fake::RawSocket;

// How a raw connection's reading ended.
enum class End { kClosed, kReset, kFailed };

// What a raw connection read until its end, and how it ended.
struct Ending {
    std::string bytes;
    End end = End::kClosed;
};

Ending readToEnd(RawSocket socket) {
    Ending ending;
    char buffer[4096];
    for (;;) {
        std::ptrdiff_t got = fake::receiveSome(socket, buffer, sizeof buffer);
        if (got > 0) {
            ending.bytes.append(buffer, static_cast<size_t>(got));
            continue;
        }
        ending.end = got == 0 ? End::kClosed : fake::lastCallWasReset() ? End::kReset : End::kFailed;
        return ending;
    }
}

// Exactly `size` bytes, or fewer at the end of the connection.
std::string readExactly(RawSocket socket, size_t size) {
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < size) {
        std::ptrdiff_t got = fake::receiveSome(socket, buffer, std::min(sizeof buffer, size - bytes.size()));
        if (got <= 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override { proxy_ = fake::ProxyProcess::startProxy("127.0.0.1:1", &port_, {"TOVIX_PROXY_TRACE=1"}); }

    // A client connection with a tunnel to 127.0.0.1:`originPort` open, `early`
    // sent right behind the head; a failure when the proxy does not answer
    // with the 200 line alone.
    RawSocket openTunnel(uint16_t originPort, const std::string& early = "") {
        RawSocket socket = fake::connectTo(port_);
        fake::setReceiveTimeout(socket, kPatienceMs);
        std::string target = "127.0.0.1:" + std::to_string(originPort);
        fake::sendAll(socket, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + early);
        EXPECT_EQ(readExactly(socket, kEstablished.size()), kEstablished);
        return socket;
    }

    // Waits until the trace has a line containing `text`.
    bool traced(const std::string& text) {
        for (int waited = 0; waited < kPatienceMs; waited += 10) {
            if (proxy_->stderrText().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no trace " << text << " in\n" << proxy_->stderrText();
        return false;
    }

    std::string traceOf(uint16_t originPort, const std::string& rest) {
        return "Tunnel to 127.0.0.1:" + std::to_string(originPort) + ": " + rest;
    }

    uint16_t port_ = 0;
    std::unique_ptr<fake::ProxyProcess> proxy_;
};

TEST_F(TunnelTest, PassesAHalfCloseFromTheClient) {
    fake::Server origin([](fake::Connection& c) {
        c.setTimeoutMs(kPatienceMs);
        std::string got = c.readToEnd();
        c.send("got " + got);
    });
    RawSocket socket = openTunnel(origin.port());
    fake::sendAll(socket, "ping");
    fake::shutdownWrite(socket);
    Ending ending = readToEnd(socket);
    fake::closeSocket(socket);
    EXPECT_EQ(ending.bytes, "got ping");
    EXPECT_EQ(ending.end, End::kClosed);
    traced(traceOf(origin.port(), "4 bytes from the client, 8 bytes to the client, closed by both sides."));
}

TEST_F(TunnelTest, PassesAHalfCloseFromTheOrigin) {
    std::promise<std::string> originGot;
    fake::Server origin([&](fake::Connection& c) {
        c.setTimeoutMs(kPatienceMs);
        c.send("hello");
        c.shutdownWrite();
        originGot.set_value(c.readToEnd());
    });
    RawSocket socket = openTunnel(origin.port());
    Ending ending = readToEnd(socket);  // ends at the origin's half-close, passed on
    EXPECT_EQ(ending.bytes, "hello");
    EXPECT_EQ(ending.end, End::kClosed);
    fake::sendAll(socket, "bye");
    fake::closeSocket(socket);
    auto got = originGot.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
    EXPECT_EQ(got.get(), "bye");
    traced(traceOf(origin.port(), "3 bytes from the client, 5 bytes to the client, closed by both sides."));
}

TEST_F(TunnelTest, PassesAResetFromTheClient) {
    if (!fake::whyResetsLookOrderly().empty()) GTEST_SKIP() << fake::whyResetsLookOrderly();
    std::promise<Ending> originSaw;
    fake::Server origin([&](fake::Connection& c) {
        fake::setReceiveTimeout(c.socket(), kPatienceMs);
        originSaw.set_value(readToEnd(c.socket()));
    });
    RawSocket socket = openTunnel(origin.port());
    fake::sendAll(socket, "x");
    fake::resetSocket(socket);
    auto saw = originSaw.get_future();
    ASSERT_EQ(saw.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
    Ending ending = saw.get();
    EXPECT_EQ(ending.end, End::kReset) << "bytes: " << ending.bytes;
    traced("reset by the client.");
}

TEST_F(TunnelTest, PassesAResetFromTheOrigin) {
    if (!fake::whyResetsLookOrderly().empty()) GTEST_SKIP() << fake::whyResetsLookOrderly();
    fake::Server origin([](fake::Connection& c) {
        c.setTimeoutMs(kPatienceMs);
        if (!c.readUntil("go")) return;
        c.reset();
    });
    RawSocket socket = openTunnel(origin.port());
    fake::sendAll(socket, "go");
    Ending ending = readToEnd(socket);
    fake::closeSocket(socket);
    EXPECT_EQ(ending.end, End::kReset);
    traced(traceOf(origin.port(), "2 bytes from the client, 0 bytes to the client, reset by the upstream."));
}

TEST_F(TunnelTest, BytesSentRightAfterTheHeadGoFirst) {
    fake::Server origin([](fake::Connection& c) {
        c.setTimeoutMs(kPatienceMs);
        std::string early;
        if (c.readExact(5, &early)) c.send("origin got " + early);
    });
    RawSocket socket = openTunnel(origin.port(), "EARLY");
    Ending ending = readToEnd(socket);
    fake::closeSocket(socket);
    EXPECT_EQ(ending.bytes, "origin got EARLY");
}

TEST_F(TunnelTest, RefusesWhatItCannotOrMustNotTunnelTo) {
    const std::string own = std::to_string(port_);
    const uint16_t unused = fake::unusedPort();
    const struct {
        std::string authority;
        std::string statusLine;
        std::string body;
    } cases[] = {
        {"127.0.0.1:" + own, "HTTP/1.1 403 Forbidden", "The proxy does not connect to itself.\n"},
        {"localhost:" + own, "HTTP/1.1 403 Forbidden", "The proxy does not connect to itself.\n"},
        {"[::ffff:127.0.0.1]:" + own, "HTTP/1.1 403 Forbidden", "The proxy does not connect to itself.\n"},
        {"0.0.0.0:" + own, "HTTP/1.1 403 Forbidden", "The proxy does not connect to itself.\n"},
        {"127.0.0.1", "HTTP/1.1 400 Bad Request", "A CONNECT request needs host:port with a port of 1 to 65535.\n"},
        {"127.0.0.1:0", "HTTP/1.1 400 Bad Request", "A CONNECT request needs host:port with a port of 1 to 65535.\n"},
        {"127.0.0.1:" + std::to_string(unused), "HTTP/1.1 502 Bad Gateway",
         "Cannot reach 127.0.0.1:" + std::to_string(unused) + ": connect 127.0.0.1:" + std::to_string(unused) +
             ": refused\n"},
        {"no-such-host.invalid:443", "HTTP/1.1 502 Bad Gateway",
         "Cannot reach no-such-host.invalid:443: Address.resolve() Unable to resolve host name: no-such-host.invalid\n"},
    };
    for (const auto& c : cases) {
        std::string reply = fake::exchange(port_, "CONNECT " + c.authority + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.statusLine) << c.authority;
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body) << c.authority;
    }
}

// The text of a host command's output without its final line end.
std::string firstLine(const std::string& output) { return output.substr(0, output.find('\n')); }

// A scratch directory of the host with the programs run in it, all removed at
// the end whatever the test's outcome.
class HostScratch {
public:
    HostScratch() : dir_(firstLine(fake::runHostCommand("mktemp -d /tmp/tovix_tunnel_XXXXXX").value_or(""))) {}
    ~HostScratch() {
        if (!background_.empty()) run("kill " + background_);
        if (!dir_.empty()) run("rm -rf " + dir_);
    }
    const std::string& dir() const { return dir_; }
    std::string run(const std::string& command) { return fake::runHostCommand(command).value_or(""); }
    // Starts `command` in the background, its output into `file` of the directory.
    void start(const std::string& command, const std::string& file) {
        background_ += " " + firstLine(run(command + " > " + dir_ + "/" + file + " 2>&1 & echo $!"));
    }

private:
    std::string dir_;
    std::string background_;  // process ids to end
};

// A TLS origin (python3's ssl, with a certificate made here) reached through
// the tunnel by curl and by python's own client, all of them the host's.
TEST_F(TunnelTest, CarriesTlsForCurlAndPython) {
    HostScratch host;
    if (host.dir().empty()) GTEST_SKIP() << "no host with openssl, curl and python3 to run them";
    const std::string dir = host.dir();
    host.run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
             "subjectAltName=DNS:localhost -keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null");
    host.run(fake::writeFileCommand(dir + "/origin.py", R"(import http.server, ssl, sys
class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("secret " + self.path + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1] + "/cert.pem", sys.argv[1] + "/key.pem")
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)"));
    host.run(fake::writeFileCommand(dir + "/client.py", R"(import http.client, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1] + "/cert.pem")
connection = http.client.HTTPSConnection("127.0.0.1", int(sys.argv[2]), context=context, timeout=20)
connection.set_tunnel("localhost", int(sys.argv[3]))
connection.request("GET", "/from-python")
print(connection.getresponse().read().decode(), end="")
)"));
    host.start("/usr/bin/python3 " + dir + "/origin.py " + dir, "origin.out");
    // The origin writes its port once it listens.
    const std::string originPort = firstLine(host.run(
        "for i in $(seq 200); do [ -s " + dir + "/origin.out ] && break; sleep 0.1; done; cat " + dir + "/origin.out"));
    ASSERT_FALSE(originPort.empty());
    ASSERT_EQ(originPort.find_first_not_of("0123456789"), std::string::npos) << originPort;
    const std::string proxy = std::to_string(port_);
    EXPECT_EQ(host.run("curl -sS --max-time 20 -p -x http://127.0.0.1:" + proxy + " --cacert " + dir +
                       "/cert.pem https://localhost:" + originPort + "/from-curl 2>&1"),
              "secret /from-curl\n");
    EXPECT_EQ(host.run("/usr/bin/python3 " + dir + "/client.py " + dir + " " + proxy + " " + originPort + " 2>&1"),
              "secret /from-python\n");
    traced("Tunnel to localhost:" + originPort + ": ");
    std::string status = fake::exchange(port_, "GET /?status HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fake::statusValue(status, "tunnels since start"), "2");
}

// An origin listening on ::1 alone, reached by its bracketed address.
TEST_F(TunnelTest, RelaysToAnIpv6OriginInTheAbsoluteAndPrefixedForms) {
    uint16_t port = 0;
    RawSocket listener = fake::listenOnLoopback(fake::Loopback::kIpv6, &port);
    if (listener == fake::kNoSocket) GTEST_SKIP() << "this machine has no ::1";
    const std::string origin = "[::1]:" + std::to_string(port);
    std::thread server([listener] {
        for (int served = 0; served < 2; ++served) {
            RawSocket socket = fake::acceptFrom(listener);
            if (socket == fake::kNoSocket) return;
            fake::Connection connection(socket);
            std::string head;
            connection.readUntil("\r\n\r\n", &head);
            std::string line = head.substr(0, head.find("\r\n"));
            size_t host = head.find("Host: ");
            std::string body = line + " / " + head.substr(host + 6, head.find("\r\n", host) - host - 6);
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    });
    const struct {
        std::string request;
        std::string body;
    } cases[] = {
        {"GET http://" + origin + "/a HTTP/1.1\r\nHost: " + origin + "\r\n\r\n", "GET /a HTTP/1.1 / " + origin},
        {"GET /http://" + origin + "/b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET /b HTTP/1.1 / " + origin},
    };
    for (const auto& c : cases) {
        std::string reply = fake::exchange(port_, c.request);
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body) << c.request;
    }
    fake::shutdownBoth(listener);
    server.join();
    fake::closeSocket(listener);
}

// The copy itself in process: no byte for the idle limit ends it, read on the
// monotonic clock, without waiting for it.
TEST(TunnelCopyTest, EndsAfterTheIdleLimitWithoutAByte) {
    auto silentPeer = [](fake::Connection& c) {
        c.setTimeoutMs(kPatienceMs);
        c.readToEnd();
    };
    fake::Server clientSide(silentPeer);
    fake::Server originSide(silentPeer);
    auto client = connectTcp("127.0.0.1", clientSide.port(), 5000);
    auto upstream = connectTcp("127.0.0.1", originSide.port(), 5000);
    SocketStream clientStream(*client);
    RelayBuffer buffer(64);
    auto copy = std::async(std::launch::async, [&] { return copyTunnel(*client, clientStream, *upstream, buffer); });
    ASSERT_EQ(copy.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    testing_seams::advanceMonotonicClock(kTunnelIdleLimitMs - 60000);
    ASSERT_EQ(copy.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    testing_seams::advanceMonotonicClock(60000);
    ASSERT_EQ(copy.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
    TunnelOutcome outcome = copy.get();
    EXPECT_EQ(outcome.end, TunnelOutcome::End::kIdle);
    EXPECT_STREQ(describeTunnelEnd(outcome.end), "idle for 600 s");
    client->close();
    upstream->close();
}

}  // namespace

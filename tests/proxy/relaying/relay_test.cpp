// The relay of the built binary, as real clients meet it: answers that end with
// their head, interim answers, bodies streamed as they arrive, short bodies,
// bounded memory, held bodies given back, and requests that name the proxy
// itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/fake_server.h"
#include "support/proxy_process.h"

namespace {

const std::string kEmptyReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";

// `size` bytes that are not all alike, so a misplaced block shows.
std::string patternBody(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return body;
}


class RelayTest : public ::testing::Test {
protected:
    void SetUp() override { proxy_ = fake::ProxyProcess::startProxy("localhost:7144", &port_); }

    std::string get(const std::string& method, uint16_t origin, const std::string& path, int timeoutMs = 10000) {
        return fake::exchange(port_, method + " http://127.0.0.1:" + std::to_string(origin) + path + " HTTP/1.1\r\n\r\n",
                              timeoutMs);
    }

    std::unique_ptr<fake::ProxyProcess> proxy_;
    uint16_t port_ = 0;
};

// Each answer is written as the proxy writes a head (header names in order,
// one blank after the colon), so the client must get exactly these bytes. The
// origin keeps its connection open until the client is done: a proxy that
// waited for a body would leave the client with nothing.
TEST_F(RelayTest, AnswersWithoutABodyEndWithTheirHead) {
    const std::pair<std::string, std::string> cases[] = {
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: text/html\r\n\r\n"},
        {"HEAD", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n"},
        {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"},
        {"GET", "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n"},
        {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\nETag: \"e\"\r\n\r\n"},
        {"GET", "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"GET", "HTTP/1.1 101 Switching Protocols\r\nServer: x\r\n\r\n"},
        {"GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
        {"DELETE", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
                 "HTTP/1.1 204 No Content\r\n\r\n"},
    };
    for (const auto& [method, answer] : cases) {
        std::promise<void> clientDone;
        std::shared_future<void> done = clientDone.get_future().share();
        fake::Server origin([&, answer = answer](fake::Connection& connection) {
            connection.readUntil("\r\n\r\n");
            connection.send(answer);
            done.wait_for(std::chrono::seconds(10));
        });
        std::string received = get(method, origin.port(), "/f", 3000);
        clientDone.set_value();
        EXPECT_EQ(received, answer) << method << " " << answer.substr(0, 30);
    }
}

// The client sees the first bytes of a long body while the origin still holds
// back the rest, with and without a declared length; then the whole body.
TEST_F(RelayTest, StreamsALongBodyAsItArrives) {
    const std::string body = patternBody(4u << 20);
    const size_t firstPart = 3u << 19;  // 1.5 MiB: past what an answer without a length may hold
    const std::string heads[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nServer: x\r\n\r\n",
        "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n",  // read to the close: relayed as received
    };
    for (const std::string& head : heads) {
        std::atomic<bool> clientHasBody{false};
        std::atomic<bool> restHeldBack{false};
        fake::Server origin([&](fake::Connection& connection) {
            connection.readUntil("\r\n\r\n");
            connection.send(head + body.substr(0, firstPart));
            for (int i = 0; i < 1000 && !clientHasBody; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            restHeldBack = clientHasBody.load();
            connection.send(body.substr(firstPart));
        });
        fake::Connection client(fake::connectTo(port_));
        client.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/big HTTP/1.0\r\n\r\n");
        std::string receivedHead;
        ASSERT_TRUE(client.readUntil("\r\n\r\n", &receivedHead));
        ASSERT_TRUE(client.readExact(1));
        clientHasBody = true;
        std::string rest = client.readToEnd();
        EXPECT_TRUE(restHeldBack) << head;
        EXPECT_EQ(receivedHead, head);
        EXPECT_TRUE(body.substr(1) == rest) << head << " got " << rest.size() + 1 << " body bytes";
    }
}

// A sender that stops before its declared length: the receiver gets what was
// sent and then the close, nothing more, in both directions.
TEST_F(RelayTest, ATruncatedBodyEndsTheOtherConnection) {
    const std::string part = patternBody(400);
    fake::Server shortAnswer([&](fake::Connection& connection) {
        connection.readUntil("\r\n\r\n");
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + part);
    });
    EXPECT_EQ(get("GET", shortAnswer.port(), "/"), "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + part);

    std::promise<std::string> upstreamGot;
    fake::Server origin([&](fake::Connection& connection) { upstreamGot.set_value(connection.readToEnd()); });
    std::string request = "POST http://127.0.0.1:" + std::to_string(origin.port()) +
                          "/p HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + part;
    EXPECT_EQ(fake::exchange(port_, request, 10000, fake::Sending::kCloseAfterRequest), "");
    auto got = upstreamGot.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), "POST /p HTTP/1.1\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + part);
}

// A body without a length ends only at an orderly close. One cut short by a
// reset is no whole body: a held answer is dropped for a 502 and a held POST
// never goes upstream, where an orderly close would have let both through with
// a length.
TEST_F(RelayTest, AResetIsNoEndOfABodyWithoutLength) {
    const std::string part = patternBody(300);
    const std::string noResets = fake::whyResetsLookOrderly();
    for (bool reset : {false, true}) {
        if (reset && !noResets.empty()) GTEST_SKIP() << "the case of a reset: " << noResets;
        fake::Server origin([&](fake::Connection& connection) {
            connection.readUntil("\r\n\r\n");
            connection.send("HTTP/1.0 200 OK\r\n\r\n" + part);
            if (reset) connection.reset();
        });
        EXPECT_EQ(get("GET", origin.port(), "/").substr(0, reset ? 26 : std::string::npos),
                  reset ? "HTTP/1.1 502 Bad Gateway\r\n" : "HTTP/1.0 200 OK\r\nContent-Length: 300\r\n\r\n" + part)
            << (reset ? "reset" : "close");

        std::promise<std::string> upstreamGot;
        fake::Server target([&](fake::Connection& connection) { upstreamGot.set_value(connection.readToEnd()); });
        fake::Connection client(fake::connectTo(port_));
        client.send("POST http://127.0.0.1:" + std::to_string(target.port()) + "/p HTTP/1.1\r\n\r\n" + part);
        ASSERT_TRUE(fake::waitUntilPeerHasRead(client.socket()));
        if (reset) {
            client.reset();
        } else {
            client.shutdownWrite();
        }
        auto got = upstreamGot.get_future();
        if (reset) {
            EXPECT_EQ(got.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
            EXPECT_EQ(get("GET", fake::unusedPort(), "/").substr(0, 26), "HTTP/1.1 502 Bad Gateway\r\n");  // gone on
            EXPECT_EQ(target.connectionCount(), 0);
        } else {
            ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(got.get(), "POST /p HTTP/1.1\r\nConnection: close\r\nContent-Length: 300\r\n\r\n" + part);
        }
    }
}

// A POST without a length is held to learn its length; past 64 MiB the
// connection ends and nothing reaches the upstream, which is never connected.
TEST_F(RelayTest, APostWithoutLengthBeyondItsLimitEndsTheConnection) {
    fake::Server origin([](fake::Connection& connection) { connection.readToEnd(); });
    std::string request = "POST http://127.0.0.1:" + std::to_string(origin.port()) + "/p HTTP/1.1\r\n\r\n";
    request += std::string((64u << 20) + 1, 'x');
    EXPECT_EQ(fake::exchange(port_, request, 20000, fake::Sending::kCloseAfterRequest), "");
    EXPECT_EQ(get("GET", fake::unusedPort(), "/").substr(0, 26), "HTTP/1.1 502 Bad Gateway\r\n");  // a refused connect
    EXPECT_EQ(origin.connectionCount(), 0);
}

// A long body cut by a reset, at the upstream or at the client, ends only its
// own connection: the client of a cut answer sees a reset after a part of the
// body, and the next request gets exactly its own answer, with no byte left
// over from the cut one (the bytes in flight wait in the worker's pipe).
TEST_F(RelayTest, AResetInsideALongBodyCutsOnlyItsOwnConnection) {
    if (!fake::whyResetsLookOrderly().empty()) GTEST_SKIP() << fake::whyResetsLookOrderly();
    const std::string body = patternBody(8u << 20);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // The next answer's body comes after its head has reached the client, so
    // that it passes through the pipe rather than with the head.
    const std::string fresh = patternBody(100000).replace(0, 5, "fresh");
    const std::string freshHead = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    std::atomic<bool> headArrived{false};
    fake::Server next([&](fake::Connection& connection) {
        connection.readUntil("\r\n\r\n");
        connection.send(freshHead);
        for (int i = 0; i < 1000 && !headArrived; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        connection.send(fresh);
    });
    auto fetchNext = [&] {
        headArrived = false;
        fake::Connection client(fake::connectTo(port_));
        client.send("GET http://127.0.0.1:" + std::to_string(next.port()) + "/ HTTP/1.1\r\n\r\n");
        std::string head;
        if (!client.readUntil("\r\n\r\n", &head)) return std::string("no head");
        headArrived = true;
        return head + client.readToEnd();
    };
    for (bool upstreamResets : {true, false}) {
        std::promise<void> clientStopped;
        std::shared_future<void> stopped = clientStopped.get_future().share();
        fake::Server origin([&](fake::Connection& connection) {
            connection.readUntil("\r\n\r\n");
            if (upstreamResets) {
                connection.send(head + body.substr(0, 2u << 20));
                stopped.wait_for(std::chrono::seconds(10));
                connection.reset();
            } else {
                connection.send(head + body);
            }
        });
        fake::Connection client(fake::connectTo(port_));
        client.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/big HTTP/1.1\r\n\r\n");
        std::string received;
        ASSERT_TRUE(client.readUntil("\r\n\r\n", &received));
        ASSERT_EQ(received, head);
        if (upstreamResets) {
            ASSERT_TRUE(client.readExact(1u << 20));
            clientStopped.set_value();
            char buffer[65536];
            std::ptrdiff_t got;
            size_t bodyBytes = client.received().size() - head.size();
            while ((got = fake::receiveSome(client.socket(), buffer, sizeof buffer)) > 0) bodyBytes += got;
            EXPECT_TRUE(got < 0 && fake::lastCallWasReset()) << "the cut answer ended without a reset";
            EXPECT_LT(bodyBytes, body.size());
        } else {
            ASSERT_TRUE(fake::waitUntilPeerHasRead(client.socket()));
            client.reset();
            clientStopped.set_value();
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(fetchNext() == freshHead + fresh)
                << (upstreamResets ? "after the upstream's reset" : "after the client's reset");
        }
    }
}

// A relay far larger than any buffer leaves the proxy's peak memory where it was.
TEST_F(RelayTest, RelaysAQuarterGigabyteInBoundedMemory) {
    const std::string block = patternBody(1u << 20);
    const size_t blocks = 256;
    fake::Server origin([&](fake::Connection& connection) {
        connection.readUntil("\r\n\r\n");
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(block.size() * blocks) + "\r\n\r\n");
        for (size_t i = 0; i < blocks && connection.send(block); ++i) {
        }
    });
    fake::Server small([](fake::Connection& connection) {
        connection.readUntil("\r\n\r\n");
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    ASSERT_EQ(get("GET", small.port(), "/"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const long idleKb = proxy_->figures().peakResidentKb;

    fake::RawSocket socket = fake::connectTo(port_);
    ASSERT_NE(socket, fake::kNoSocket);
    std::string request = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/q HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(fake::sendAll(socket, request));
    uint64_t total = 0;
    std::vector<char> buffer(1 << 20);
    for (std::ptrdiff_t got; (got = fake::receiveSome(socket, buffer.data(), buffer.size())) > 0;) {
        total += static_cast<uint64_t>(got);
    }
    fake::closeSocket(socket);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\n";
    EXPECT_EQ(total, head.size() + block.size() * blocks);
    const long peakKb = proxy_->figures().peakResidentKb;
    EXPECT_LT(peakKb - idleKb, 8 * 1024) << "idle " << idleKb << " kB, peak " << peakKb << " kB";
}

// Bodies that must be held (a POST without a length, an answer without one)
// leave nothing behind: the proxy, which runs for days, stays at the size it
// had after the first such relay, whatever the allocator did with the rest.
TEST_F(RelayTest, GivesHeldBodiesBackAfterTheConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes keep freed memory themselves (quarantine,
    // shadow pages): the resident size of such a build says nothing here.
    GTEST_SKIP() << "resident size is not the program's own under a sanitizer";
#endif
    const std::string answer = patternBody((1u << 20) - 1);
    fake::Server origin([&](fake::Connection& connection) {
        std::string head;
        if (!connection.readUntil("\r\n\r\n", &head)) return;
        size_t at = head.find("Content-Length: ");
        if (at == std::string::npos || !connection.readExact(std::stoul(head.substr(at + 16)))) return;
        connection.send("HTTP/1.1 200 OK\r\n\r\n" + answer);
    });
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
    auto relay = [&](size_t size) {
        std::string request = "POST http://127.0.0.1:" + std::to_string(origin.port()) + "/p HTTP/1.1\r\n\r\n" +
                              patternBody(size);
        return fake::exchange(port_, request, 20000, fake::Sending::kCloseAfterRequest) == expected;
    };
    ASSERT_TRUE(relay(4u << 20));
    const long firstKb = proxy_->figures().residentKb;
    for (size_t size : {3u << 20, 1u << 20, 4u << 20, 2u << 20, 3u << 20}) ASSERT_TRUE(relay(size + 4321));
    const long lastKb = proxy_->figures().residentKb;
    EXPECT_LT(lastKb - firstKb, 1024) << "after the first " << firstKb << " kB, at the end " << lastKb << " kB";
}

// A URL that names the proxy itself, by number or by name, is served as if
// its path had been sent straight to the proxy; it never connects to itself.
TEST_F(RelayTest, ServesRequestsThatNameItselfDirectly) {
    fake::Server origin([](fake::Connection& connection) {
        std::string head;
        connection.readUntil("\r\n\r\n", &head);
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) + "\r\n\r\n" + head);
    });
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    const std::string byName = "localhost:" + std::to_string(port_);
    const std::string originAddress = "127.0.0.1:" + std::to_string(origin.port());
    const std::string relayedHead =
        "GET /y HTTP/1.1\r\nHost: " + originAddress + "\r\nConnection: close\r\n\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {"GET http://" + self + "/x HTTP/1.1\r\n\r\n", kEmptyReply},
        {"GET http://" + byName + "/yp/index.txt HTTP/1.1\r\n\r\n", kEmptyReply},
        {"GET /http://" + self + "/index.txt HTTP/1.0\r\n\r\n", kEmptyReply},
        {"GET http://0.0.0.0:" + std::to_string(port_) + "/ HTTP/1.1\r\n\r\n", kEmptyReply},
        {"GET http://" + self + "/http://" + originAddress + "/y HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(relayedHead.size()) + "\r\n\r\n" + relayedHead},
    };
    for (const auto& [request, answer] : cases) EXPECT_EQ(fake::exchange(port_, request, 5000), answer) << request;
    EXPECT_EQ(fake::exchange(port_, "GET http://" + byName + "/?quit HTTP/1.1\r\n\r\n", 5000), kEmptyReply);
    EXPECT_EQ(proxy_->waitForExit(), 0);
    size_t incoming = 0;
    for (const std::string& line : proxy_->stdoutLines()) {
        if (line.rfind("Incoming from 127.0.0.1:", 0) == 0) {
            ++incoming;
        } else {
            EXPECT_EQ(line.rfind("tovix_proxy ", 0), 0u) << line;
        }
    }
    EXPECT_EQ(incoming, std::size(cases) + 1);  // one each, none from the proxy to itself
    EXPECT_EQ(origin.connectionCount(), 1);
}

}  // namespace

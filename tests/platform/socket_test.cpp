#include "tovix/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/errors.h"
#include "support/fake_server.h"

namespace {

using Clock = std::chrono::steady_clock;

long millisecondsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::unique_ptr<TcpSocketEx> connectTo(const fake::Server& server) {
    return std::make_unique<TcpSocketEx>(Address::resolve("127.0.0.1", server.port()));
}

// Receives until the socket raises; returns the bytes and the error's message.
std::pair<std::string, std::string> receiveUntilError(Socket& socket) {
    std::string bytes;
    char buffer[64];
    for (;;) {
        try {
            ssize_t got = socket.receive(buffer, sizeof buffer);
            bytes.append(buffer, static_cast<size_t>(got));
        } catch (const SocketException& error) {
            EXPECT_EQ(error.code, 0);
            return {bytes, error.message()};
        }
    }
}

TEST(SocketExTest, DeliversThePeersBytesThenRaisesAtItsClose) {
    fake::Server server([](fake::Connection& connection) { connection.sendInPieces("abcdef", 2); });
    auto socket = connectTo(server);
    auto [bytes, error] = receiveUntilError(*socket);
    EXPECT_EQ(bytes, "abcdef");
    EXPECT_EQ(error, "SocketEx.receive() error.");
}

TEST(SocketExTest, EmptyBuffersNeverRaise) {
    fake::Server server([](fake::Connection& connection) { connection.readToEnd(); });
    auto socket = connectTo(server);
    char byte = 0;
    EXPECT_EQ(socket->receive(&byte, 0), 0);
    EXPECT_EQ(socket->send(&byte, 0), 0);
    socket->close();
    EXPECT_EQ(socket->receive(&byte, 0), 0);
}

TEST(SocketExTest, ReceiveTimesOutWithSetSocketTimeout) {
    fake::Server server([](fake::Connection& connection) { connection.readToEnd(); });
    auto socket = connectTo(server);
    setSocketTimeout(*socket, 200);
    auto start = Clock::now();
    auto [bytes, error] = receiveUntilError(*socket);
    EXPECT_EQ(error, "SocketEx.receive() error.");
    EXPECT_GE(millisecondsSince(start), 150);
    EXPECT_LT(millisecondsSince(start), 3000);
}

TEST(SocketExTest, CloseFromAnotherThreadWakesABlockedReceiveAtOnce) {
    fake::Server server([](fake::Connection& connection) { connection.readToEnd(); });
    auto socket = connectTo(server);
    auto waiting = std::async(std::launch::async, [&] { return receiveUntilError(*socket).second; });
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    auto start = Clock::now();
    socket->close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "SocketEx.receive() error.");
    EXPECT_LT(millisecondsSince(start), 500);
}

TEST(SocketExTest, SendToAClosedPeerRaisesInsteadOfKillingTheProcess) {
    fake::Server server([](fake::Connection& connection) { connection.close(); });
    auto socket = connectTo(server);
    std::string block(65536, 'x');
    auto start = Clock::now();
    try {
        while (millisecondsSince(start) < 5000) socket->send(block.data(), block.size());
        ADD_FAILURE() << "send kept succeeding";
    } catch (const SocketException& error) {
        EXPECT_EQ(error.message(), "SocketEx.send() error.");
    }
}

TEST(SocketExTest, ConnectWhereNothingListensRaisesWithTheOsError) {
    try {
        TcpSocketEx socket(Address::resolve("127.0.0.1", fake::unusedPort()));
        ADD_FAILURE() << "connected";
    } catch (const SocketException& error) {
        EXPECT_NE(error.code, 0);
    }
}

TEST(SocketExTest, AcceptedConnectionsAreCheckedToo) {
    SocketEx listener(AF_INET, SOCK_STREAM);
    listener.setIntOption(SOL_SOCKET, SO_REUSEADDR, 1);
    uint16_t port = fake::unusedPort();
    listener.bind(Address::resolve("127.0.0.1", port));
    listener.listen(10);
    std::thread client([port] { fake::exchange(port, "hi", 100); });
    std::unique_ptr<Socket> accepted = listener.accept();
    client.join();
    ASSERT_NE(dynamic_cast<SocketEx*>(accepted.get()), nullptr);
    auto [bytes, error] = receiveUntilError(*accepted);
    EXPECT_EQ(bytes, "hi");
    EXPECT_EQ(error, "SocketEx.receive() error.");
    EXPECT_EQ(accepted->remoteAddress().toString().rfind("127.0.0.1:", 0), 0u);
}

TEST(AddressTest, ResolvesDottedQuadsAndNamesAndRefusesUnknownNames) {
    EXPECT_EQ(Address::resolve("127.0.0.1", 8080).toString(), "127.0.0.1:8080");
    EXPECT_EQ(Address::resolve("localhost", 80).toString(), "127.0.0.1:80");
    EXPECT_THROW(Address::resolve("no-such-host.invalid", 80), AddressException);
    EXPECT_THROW(Address::resolve("", 80), AddressException);
}

}  // namespace

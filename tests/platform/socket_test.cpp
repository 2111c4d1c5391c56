#include "tovix/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "support/fake_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock, which changes to the wall clock cannot move.
long millisecondsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::unique_ptr<TcpSocketEx> connectTo(const fake::Server& server) {
    // TcpSocketEx connects in its constructor and raises there on failure, as the test of a port
    // with no listener shows.
    return std::make_unique<TcpSocketEx>(Address::resolve("127.0.0.1", server.port()));
}

// Receives until the socket raises; returns the bytes and the error's message.
std::pair<std::string, std::string> receiveUntilError(Socket& socket) {
    std::string bytes;
    char buffer[64];
    for (;;) {
        try {
            // Only an exception ends this loop, so every test that uses it needs the socket to
            // raise in the end.
            std::ptrdiff_t got = socket.receive(buffer, sizeof buffer);
            bytes.append(buffer, static_cast<size_t>(got));
        } catch (const SocketException& error) {
            // The peer's close, the timeout and a close from this side all raise with code 0,
            // unlike a refused connect.
            EXPECT_EQ(error.code, 0);
            return {bytes, error.message()};
        }
    }
}

TEST(SocketExTest, DeliversThePeersBytesThenRaisesAtItsClose) {
    // The bytes come in pieces, so several receives must add up before the close raises.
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
    // Zero-length receives and sends return 0 at once, even after the socket is closed.
    EXPECT_EQ(socket->receive(&byte, 0), 0);
    EXPECT_EQ(socket->send(&byte, 0), 0);
    socket->close();
    EXPECT_EQ(socket->receive(&byte, 0), 0);
}

TEST(SocketExTest, ReceiveTimesOutWithSetSocketTimeout) {
    // The server only reads, so the 200 ms timeout alone ends the receive; the bounds allow 50 ms
    // early and a wide margin late.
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
    // Still waiting after 100 ms shows that the receive is blocked before the close.
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    auto start = Clock::now();
    socket->close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "SocketEx.receive() error.");
    // The close must wake the receive within 500 ms, with the same message that a peer's close
    // gives.
    EXPECT_LT(millisecondsSince(start), 500);
}

TEST(SocketExTest, SendToAClosedPeerRaisesInsteadOfKillingTheProcess) {
    // The peer closes at once, so the 64 KiB sends fail within the 5 s loop, and the failure must
    // reach this catch and not end the process.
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
        // A failed connect carries the OS error, unlike the code 0 of the receive errors.
        EXPECT_NE(error.code, 0);
    }
}

TEST(SocketExTest, AcceptedConnectionsAreCheckedToo) {
    SocketEx listener(IpFamily::kIpv4);
    uint16_t port = fake::unusedPort();
    listener.bind(Address::resolve("127.0.0.1", port));
    listener.listen(10);
    // The client is joined before the first receive, so its bytes and its end are already waiting
    // on the accepted socket.
    std::thread client([port] { fake::exchange(port, "hi", 100); });
    std::unique_ptr<Socket> accepted = listener.accept();
    client.join();
    // The accepted socket must be a SocketEx, so that it raises as the connected ones do.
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
    // An unknown name and the empty string both raise AddressException, not SocketException.
    EXPECT_THROW(Address::resolve("", 80), AddressException);
}

// Sets the resolver seam for one test and clears it after.
class ResolverSeam {
public:
    // The table stays set until the destructor empties it, so the next test resolves without it.
    explicit ResolverSeam(const std::map<std::string, std::vector<std::string>>& table) {
        testing_seams::setResolverTable(table);
    }
    ~ResolverSeam() { testing_seams::setResolverTable({}); }
};

std::vector<std::string> resolvedTexts(const std::string& host, uint16_t port) {
    std::vector<std::string> texts;
    for (const SocketAddress& address : resolveAll(host, port)) texts.push_back(address.toString());
    return texts;
}

TEST(ResolveAllTest, GivesEveryAddressInTheResolversOrder) {
    // two.test lists ::1 twice, so the result keeps the first appearance and drops the repeat.
    ResolverSeam seam({{"two.test", {"::1", "127.0.0.1", "::1"}}, {"v4.test", std::vector<std::string>{"192.0.2.7"}}});
    const struct {
        std::string host;
        std::vector<std::string> addresses;
    } cases[] = {
        {"127.0.0.1", {"127.0.0.1:80"}},
        {"127.1", {"127.0.0.1:80"}},
        {"::1", {"[::1]:80"}},
        {"::ffff:127.0.0.1", {"[::ffff:127.0.0.1]:80"}},
        {"2001:db8::7", {"[2001:db8::7]:80"}},
        {"two.test", {"[::1]:80", "127.0.0.1:80"}},  // repeats dropped
        {"v4.test", {"192.0.2.7:80"}},
    };
    // IPv6 addresses print in brackets, and the short form 127.1 comes out as 127.0.0.1.
    for (const auto& c : cases) EXPECT_EQ(resolvedTexts(c.host, 80), c.addresses) << c.host;
    // Only the first of localhost's addresses is checked, since the vector may hold more.
    EXPECT_EQ(resolvedTexts("localhost", 80).front(), "127.0.0.1:80");
}

TEST(ResolveAllTest, RefusesWhatCannotBeResolvedWithTheNameInTheMessage) {
    // A bracketed literal and a name holding a NUL are refused too, and the message ends with the
    // host as given, NUL included.
    for (const std::string& host : std::vector<std::string>{"no-such-host.invalid", "", "[::1]", std::string("a\0b", 3)}) {
        try {
            resolveAll(host, 80);
            ADD_FAILURE() << "resolved " << host;
        } catch (const AddressException& error) {
            EXPECT_EQ(error.message(), "Address.resolve() Unable to resolve host name: " + host);
        }
    }
}

TEST(FormatHostPortTest, BracketsIpv6AddressesOnly) {
    EXPECT_EQ(formatHostPort("example.org", 80), "example.org:80");
    EXPECT_EQ(formatHostPort("192.0.2.7", 8080), "192.0.2.7:8080");
    EXPECT_EQ(formatHostPort("2001:db8::7", 443), "[2001:db8::7]:443");
}

TEST(ConnectTcpTest, TriesTheAddressesInTurnUntilOneConnects) {
    fake::Server server([](fake::Connection& connection) { connection.send("v4 here"); });
    // Nothing listens on [::1] at the server's port, so the first address refuses.
    ResolverSeam seam({{"several.test", {"::1", "127.0.0.1"}}});
    std::unique_ptr<TcpSocketEx> socket = connectTcp("several.test", server.port(), 5000);
    EXPECT_EQ(receiveUntilError(*socket).first, "v4 here");
}

TEST(ConnectTcpTest, NamesEveryAddressThatFailedAndWhy) {
    uint16_t port = fake::unusedPort();
    ResolverSeam seam({{"down.test", {"127.0.0.1", "::1"}}});
    std::string p = std::to_string(port);
    try {
        connectTcp("down.test", port, 5000);
        ADD_FAILURE() << "connected";
    } catch (const SocketException& error) {
        // Both addresses are named in the resolver's order with their reasons, joined by "; ", and
        // the code still classifies as a refusal.
        EXPECT_EQ(error.message(), "connect 127.0.0.1:" + p + ": refused; connect [::1]:" + p + ": refused");
        EXPECT_EQ(classifySocketError(error.code), SocketFailure::kRefused);
    }
    // A name that cannot be resolved raises AddressException before any connect is tried.
    EXPECT_THROW(connectTcp("no-such-host.invalid", port, 5000), AddressException);
}

TEST(ConnectTcpTest, AnAddressLeftWhenTheTimeHasRunOutIsNotTried) {
    uint16_t port = fake::unusedPort();
    ResolverSeam seam({{"late.test", std::vector<std::string>{"127.0.0.1"}}});
    try {
        // With no time at all, no connect is made, but the address is still named with the reason
        // it was skipped.
        connectTcp("late.test", port, 0);
        ADD_FAILURE() << "connected";
    } catch (const SocketException& error) {
        EXPECT_EQ(error.message(), "connect 127.0.0.1:" + std::to_string(port) +
                                       ": not tried, the time for the connect ran out");
    }
}

}  // namespace

// The pool's leader polls a non-blocking listener: a close from another
// thread (the stop) must end that poll at once, and a poll of a socket
// already closed must not wait out its time.
TEST(SocketExTest, PollingAListenerEndsAtOnceWhenItIsClosed) {
    SocketEx listener(IpFamily::kIpv4);
    listener.bind(Address::resolve("127.0.0.1", fake::unusedPort()));
    listener.listen(10);
    // When non-blocking, accept raises where nothing waits, while acceptIfWaiting returns null for
    // the same case.
    listener.setNonBlocking();
    EXPECT_THROW(listener.accept(), SocketException);  // nothing waits: EAGAIN, not a block
    EXPECT_EQ(listener.acceptIfWaiting(), nullptr);
    auto polled = std::async(std::launch::async, [&] {
        SocketPoll entry{&listener, kPollReadable, 0};
        // The poll could wait 20 s; closing the listener from the main thread must end it within 2
        // s, with one ready entry.
        return Socket::pollSockets(&entry, 1, 20000);
    });
    ASSERT_EQ(polled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    listener.close();
    ASSERT_EQ(polled.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(polled.get(), 1);
    // Polling a socket already closed returns at once, with kPollClosed in revents.
    SocketPoll closed{&listener, kPollReadable, 0};
    auto start = Clock::now();
    EXPECT_EQ(Socket::pollSockets(&closed, 1, 20000), 1);
    EXPECT_EQ(closed.revents, kPollClosed);
    EXPECT_LT(millisecondsSince(start), 500);
    EXPECT_THROW(listener.acceptIfWaiting(), SocketException);  // closed is no "none waiting"
}

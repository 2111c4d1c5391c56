// Moves in the kernel between two sockets: exact bytes and the end, a failed
// send that leaves no byte for the next move on the thread, and a stream
// that keeps to its reads once the kernel refused it.
#include "platform/kernel_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "platform/net.h"
#include "platform/stream.h"
#include "support/test_sockets.h"

namespace {

// `size` bytes that are not all alike, so a misplaced block shows.
std::string patternBody(size_t size, char first) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(first + (i * 7 + i / 4096) % 26);
    return body;
}

// A connection from one of our sockets to a raw peer on 127.0.0.1.
struct Connected {
    Connected() {
        uint16_t port = 0;
        fake::RawSocket listener = fake::listenOnLoopback(fake::Loopback::kIpv4, &port);
        ours = std::make_unique<Socket>(IpFamily::kIpv4);
        ours->connect(Address::resolve("127.0.0.1", port));
        peer = fake::acceptFrom(listener);
        fake::closeSocket(listener);
        fake::setReceiveTimeout(peer, 5000);
        ours->setReceiveTimeout(5000);
        ours->setSendTimeout(5000);
    }
    ~Connected() { fake::closeSocket(peer); }

    std::string peerReads(size_t size) {
        std::string bytes;
        char buffer[4096];
        while (bytes.size() < size) {
            std::ptrdiff_t got = fake::receiveSome(peer, buffer, std::min(sizeof buffer, size - bytes.size()));
            if (got <= 0) break;
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return bytes;
    }

    std::unique_ptr<Socket> ours;
    fake::RawSocket peer = fake::kNoSocket;
};

class KernelCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kernelCopyAvailable()) GTEST_SKIP() << "this system moves no bytes in the kernel";
    }
};

// Moves everything the source's peer sent, then reports its close; `mostAtOnce`
// is the most that one fill took.
std::string moveToTheEnd(KernelLane& lane, Socket& from, Socket& to, size_t* mostAtOnce = nullptr) {
    std::string failures;
    for (;;) {
        std::ptrdiff_t got = lane.fill(from, 1 << 20);
        if (got == 0) return failures;
        if (got < 0) return "fill failed";
        if (mostAtOnce != nullptr) *mostAtOnce = std::max(*mostAtOnce, static_cast<size_t>(got));
        while (lane.pending() > 0) {
            if (lane.drain(to) <= 0) return "drain failed";
        }
    }
}

TEST_F(KernelCopyTest, MovesExactBytesUntilTheClose) {
    Connected source;
    Connected target;
    const std::string body = patternBody(3 << 20, 'a');
    ASSERT_TRUE(fake::sendAll(source.peer, body));
    fake::shutdownWrite(source.peer);
    std::string received;
    size_t mostAtOnce = 0;
    {
        KernelLane lane;
        std::thread reader([&] { received = target.peerReads(body.size() + 1); });
        EXPECT_EQ(moveToTheEnd(lane, *source.ours, *target.ours, &mostAtOnce), "");
        target.ours->shutdownWrite();
        reader.join();
    }
    EXPECT_TRUE(received == body) << received.size() << " of " << body.size() << " bytes";
    // With all of it waiting, the first fill fills the pipe and the pipe
    // grows: later fills take more than its first 256 KiB.
    EXPECT_GT(mostAtOnce, size_t{256 * 1024});
}

// A send that fails with bytes still in the lane (the receiver reset) must
// leave none of them to the next connection that the thread serves.
TEST_F(KernelCopyTest, AFailedSendLeavesNothingForTheNextMove) {
    if (!fake::whyResetsLookOrderly().empty()) GTEST_SKIP() << fake::whyResetsLookOrderly();
    {
        Connected source;
        Connected target;
        ASSERT_TRUE(fake::sendAll(source.peer, patternBody(64 << 10, 'a')));
        fake::resetSocket(target.peer);
        target.peer = fake::kNoSocket;
        SocketPoll reset{target.ours.get(), kPollReadable, 0};
        ASSERT_EQ(Socket::pollSockets(&reset, 1, 5000), 1);
        KernelLane lane;
        ASSERT_GT(lane.fill(*source.ours, 64 << 10), 0);
        EXPECT_LT(lane.drain(*target.ours), 0);
        EXPECT_FALSE(lane.refused());
        EXPECT_GT(lane.pending(), 0u);
    }
    Connected source;
    Connected target;
    const std::string fresh = patternBody(1000, 'A');
    ASSERT_TRUE(fake::sendAll(source.peer, fresh));
    KernelLane lane;
    ASSERT_EQ(lane.fill(*source.ours, 1000), 1000);
    while (lane.pending() > 0) ASSERT_GT(lane.drain(*target.ours), 0);
    target.ours->shutdownWrite();
    EXPECT_EQ(target.peerReads(2000), fresh);
}

// A stream whose move the kernel refused (here: the thread has no free pipe)
// reads every byte as usual, and never tries the kernel again.
TEST_F(KernelCopyTest, AStreamRefusedOnceKeepsToItsReads) {
    Connected source;
    Connected target;
    SocketStream from(*source.ours);
    SocketStream to(*target.ours);
    ASSERT_TRUE(fake::sendAll(source.peer, "first"));
    {
        KernelLane taken[2];
        EXPECT_EQ(from.moveTo(to, 100), 0u);
    }
    char buffer[16];
    EXPECT_EQ(std::string(buffer, from.read(buffer, sizeof buffer)), "first");
    ASSERT_TRUE(fake::sendAll(source.peer, "second"));
    EXPECT_EQ(from.moveTo(to, 100), 0u);
    EXPECT_EQ(std::string(buffer, from.read(buffer, sizeof buffer)), "second");

    SocketStream fresh(*source.ours);
    ASSERT_TRUE(fake::sendAll(source.peer, "third"));
    EXPECT_EQ(fresh.moveTo(to, 100), 5u);
    EXPECT_EQ(target.peerReads(5), "third");
}

}  // namespace

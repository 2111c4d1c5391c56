// The budget shared by bodies held in memory: a held body that grows step by
// step within it, and a relayed answer without a length that is streamed
// rather than held once the budget is used up.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/stream.h"
#include "proxy/relaying/held_budget.h"
#include "proxy/relaying/relay.h"

namespace {

// The budget covers the memory that the held body takes, never more than
// its capacity gives; a body whose next step it cannot give stops there.
TEST(HeldBudgetTest, AHeldBodyReservesStepByStepAsItGrows) {
    const size_t step = kHeldBudgetStep;
    const struct Case {
        size_t bodySize;
        size_t limit;
        size_t capacity;
        HeldRead result;
    } cases[] = {
        {0, 4 * step, 8 * step, HeldRead::kEnded},
        {step / 2, 4 * step, 8 * step, HeldRead::kEnded},
        {step * 5 / 2, 4 * step, 8 * step, HeldRead::kEnded},
        {5 * step, 4 * step, 8 * step, HeldRead::kPastLimit},
        {5 * step, 8 * step, 2 * step, HeldRead::kPastBudget},
        {step / 2, 4 * step, step / 2, HeldRead::kPastBudget},
        {64 * step, 256 * step, 1024 * step, HeldRead::kEnded},
    };
    for (const Case& c : cases) {
        const std::string body(c.bodySize, 'b');
        FixedMemoryBudget budget(c.capacity);
        MemoryStream sender(body, 1000);
        std::string held;
        {
            MemoryReservation reservation(budget);
            EXPECT_EQ(readHeldBody(sender, held, c.limit, reservation), c.result) << c.bodySize;
            if (!held.empty()) {
                EXPECT_GE(budget.used(), held.capacity()) << c.bodySize;
            }
            EXPECT_LE(budget.used(), std::max(2 * held.size(), step) + kHeldReadBlock) << c.bodySize;
        }
        EXPECT_EQ(budget.used(), 0u);
        // What was read is the body's beginning.
        EXPECT_EQ(body.compare(0, held.size(), held), 0);
        if (c.result == HeldRead::kEnded) {
            EXPECT_EQ(held.size(), c.bodySize);
        }
        if (c.result == HeldRead::kPastLimit) {
            EXPECT_GT(held.size(), c.limit);
        }
    }
}

// An answer without a length that fits its 1 MiB limit is held and sent with
// its length while the shared budget has room; once other bodies have used it
// up, the same answer is streamed as received, as one past its limit is.
TEST(HeldBudgetTest, AnAnswerIsStreamedOnceTheBudgetIsUsedUp) {
    const std::string body(300000, 'x');
    const std::string answer = "HTTP/1.1 200 OK\r\nServer: s\r\n\r\n" + body;
    const struct Case {
        size_t othersHold;
        std::string expected;
    } cases[] = {
        {0, "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 300000\r\n\r\n" + body},
        {kHeldBudgetBytes - kHeldBudgetStep, "HTTP/1.1 200 OK\r\nServer: s\r\n\r\n" + body},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(heldBudget.take(c.othersHold));
        MemoryStream upstream(answer, 4096);
        MemoryStream client;
        RelayBuffer buffer(kRelayBufferSize);
        relayAnswer(upstream, client, "GET", buffer);
        EXPECT_EQ(client.output(), c.expected) << c.othersHold;
        heldBudget.giveBack(c.othersHold);
        EXPECT_EQ(heldBudget.used(), 0u);
    }
}

}  // namespace

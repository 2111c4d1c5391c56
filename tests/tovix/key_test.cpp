/*
 * Tests KeyManager with the clock frozen at kNow through testing_seams, so stamps and ages are
 * exact. It covers add, exchange, clear and purge by lifetime. values() reads the first byte of
 * each entry, so keys filled with one letter show the store's order as a string such as "abc".
 */
#include "tovix/key.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace {

constexpr uint32_t kNow = 1700000000;

class KeyManagerTest : public ::testing::Test {
protected:
    void SetUp() override { testing_seams::freezeClock(kNow); }
    // Unfreezing in TearDown returns the real clock to any later test.
    void TearDown() override { testing_seams::unfreezeClock(); }

    static std::string key(char fill) { return std::string(kKeySize, fill); }
    std::string values() const {
        std::string letters;
        for (const Key& k : keys.entries) letters.push_back(k.value[0]);
        return letters;
    }

    KeyManager keys;
};

TEST_F(KeyManagerTest, StartsEmptyAndClearResetsEverything) {
    EXPECT_EQ(keys.count(), 0u);
    EXPECT_EQ(keys.lifetime, 0u);
    EXPECT_EQ(keys.lastIndex, -1);
    keys.add(key('a'), 0);
    keys.lifetime = 60;
    keys.lastIndex = 2;
    keys.clear();
    EXPECT_EQ(keys.count(), 0u);
    EXPECT_EQ(keys.lifetime, 0u);
    EXPECT_EQ(keys.lastIndex, -1);
}

TEST_F(KeyManagerTest, AddAppendsNewKeysAndRefreshesKnownOnesInPlace) {
    EXPECT_EQ(keys.add(key('a'), 0), 0u);
    EXPECT_EQ(keys.add(key('b'), 100), 1u);
    EXPECT_EQ(keys.add(key('c'), 0), 2u);
    // A stamp of 0 is stored as the frozen time.
    EXPECT_EQ(keys.entries[0].time, kNow);  // 0 means now
    EXPECT_EQ(keys.entries[1].time, 100u);

    // Adding a known key keeps its index and only refreshes its time.
    EXPECT_EQ(keys.add(key('b'), 0), 1u);
    EXPECT_EQ(values(), "abc");
    EXPECT_EQ(keys.entries[1].time, kNow);
}

TEST_F(KeyManagerTest, ExchangeSwapsWholeRecordsAndIgnoresSameIndex) {
    keys.add(key('a'), 10);
    keys.add(key('b'), 20);
    keys.add(key('c'), 30);
    // Whole records move, so the times travel with their values.
    keys.exchange(2, 0);
    EXPECT_EQ(values(), "cba");
    EXPECT_EQ(keys.entries[0].time, 30u);
    EXPECT_EQ(keys.entries[2].time, 10u);
    // Exchanging an index with itself leaves the order unchanged.
    keys.exchange(1, 1);
    EXPECT_EQ(values(), "cba");
}

TEST_F(KeyManagerTest, PurgeKeepsKeysUpToLifetimeByUnsignedAge) {
    struct Case {
        uint32_t lifetime;
        uint32_t stamp;
        bool kept;
    } cases[] = {
        {60, kNow - 60, true},
        {60, kNow - 61, false},
        {0, kNow, true},
        {0, kNow - 1, false},
        {60, kNow + 1, false},               // stamped in the future: age 2^32 - 1
        {0xFFFFFFFFu, kNow + 1, true},
        {0xFFFFFFFEu, kNow + 1, false},
    };
    // clear() resets lifetime to 0, so lifetime is set after it. Age is now - stamp in unsigned
    // 32-bit arithmetic, so a stamp of kNow + 1 ages to 0xFFFFFFFF and survives only a lifetime of
    // 0xFFFFFFFF.
    for (const auto& c : cases) {
        keys.clear();
        keys.lifetime = c.lifetime;
        keys.add(key('x'), c.stamp);
        EXPECT_EQ(keys.purge(), c.kept ? 1u : 0u) << "lifetime " << c.lifetime << " stamp " << c.stamp;
    }
}

TEST_F(KeyManagerTest, PurgeKeepsOrderOfSurvivorsAndHandlesEmptyStore) {
    EXPECT_EQ(keys.purge(), 0u);
    keys.lifetime = 60;
    keys.add(key('a'), kNow - 10);
    keys.add(key('b'), kNow - 100);
    keys.add(key('c'), kNow - 60);
    keys.add(key('d'), kNow - 61);
    // b (age 100) and d (age 61) exceed 60, and a and c keep their order.
    EXPECT_EQ(keys.purge(), 2u);
    EXPECT_EQ(values(), "ac");

    // One more second makes c's age 61, past the lifetime.
    testing_seams::advanceClock(1);
    EXPECT_EQ(keys.purge(), 1u);
    EXPECT_EQ(values(), "a");
}

}  // namespace

// Bytes gathered in blocks: what the join gives back, what the blocks charge
// to their reservation on the way (never more than the bytes, one block and
// the join's slice), and a budget that cannot give the next step.
#include "platform/byte_blocks.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/memory_budget.h"

namespace {

// `size` bytes that differ from block to block, so that a block out of place shows.
std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i / 997 + i) % 26);
    return bytes;
}

TEST(ByteBlocksTest, JoinsWhatWasAppendedChargingAtMostOneBlockAndASliceMore) {
    const size_t mib = size_t{1} << 20;
    const struct Case {
        const char* name;
        size_t size;
        size_t piece;       // appended this much at a time
        size_t firstBlock;  // 0: the default
        size_t mostCharged;
    } cases[] = {
        {"nothing", 0, 1, 0, 0},
        {"one byte", 1, 1, 0, kMinByteBlock + 1},
        {"a few blocks, byte by byte", 3 * kMinByteBlock + 5, 1, 0, 4 * kMinByteBlock + 5 + kMinByteBlock},
        {"past the largest block", 5 * mib + 3, 65536, 0, 5 * mib + 3 + kMaxByteBlock + kJoinSlice},
        {"the first block its exact size", 3 * mib + 7, 65536, 3 * mib + 7, 3 * mib + 7},
        {"a first block too large", 2 * mib, 65536, 3 * mib, 3 * mib + kJoinSlice},
        {"a first block too small", 3 * mib, 65536, mib / 2, 3 * mib + kMaxByteBlock + kJoinSlice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = patterned(c.size);
        FixedMemoryBudget budget(SIZE_MAX);
        MemoryReservation reservation(budget);
        std::string joined;
        {
            ByteBlocks blocks(&reservation, c.firstBlock == 0 ? kMinByteBlock : c.firstBlock);
            for (size_t at = 0; at < data.size(); at += c.piece) {
                blocks.append(data.data() + at, std::min(c.piece, data.size() - at));
            }
            EXPECT_EQ(blocks.size(), data.size());
            joined = blocks.join();
            EXPECT_EQ(blocks.size(), 0u);
        }
        EXPECT_EQ(joined, data);
        EXPECT_LE(joined.capacity(), data.size() + 4096);
        EXPECT_GE(reservation.taken(), data.size());
        EXPECT_LE(reservation.taken(), c.mostCharged);
    }
}

// The step that the budget cannot give fails; what came before it holds.
TEST(ByteBlocksTest, StopsWhereTheBudgetEnds) {
    const std::string data = patterned(10 * kMinByteBlock);
    const struct Case {
        size_t capacity;
        size_t firstBlock;
        const char* failing;  // the step that fails, or "" for none
    } cases[] = {
        {0, kMinByteBlock, "append"},
        // Blocks of 4, 4 and 8 KiB: the third does not fit.
        {3 * kMinByteBlock, kMinByteBlock, "append"},
        // Blocks of 4, 4, 8, 16 and 32 KiB fit; the join's slice of 16 KiB does not.
        {17 * kMinByteBlock, kMinByteBlock, "join"},
        // Blocks of 24 and 24 KiB and a slice of 24 KiB.
        {18 * kMinByteBlock, 6 * kMinByteBlock, ""},
        // One block of the exact size is moved out without a slice.
        {10 * kMinByteBlock, 10 * kMinByteBlock, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        FixedMemoryBudget budget(c.capacity);
        MemoryReservation reservation(budget);
        ByteBlocks blocks(&reservation, c.firstBlock);
        std::string failed;
        try {
            blocks.append(data.data(), data.size());
            failed = "join";
            EXPECT_EQ(blocks.join(), data);
            failed = "";
        } catch (const MemoryBudgetException& error) {
            if (failed.empty()) failed = "append";
            EXPECT_EQ(error.message(), "ByteBlocks." + failed + "() No memory left in the budget.");
        }
        EXPECT_EQ(failed, c.failing);
        EXPECT_LE(budget.used(), c.capacity);
    }
}

}  // namespace

// The copies kept and the downloads in flight within one budget: a download's
// step drops least recently used copies as a new copy does, never in vain,
// and what a finished download took becomes its copy's share.
#include "proxy/index/index_copies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> keptUrls(const IndexCopies& copies, const std::vector<std::string>& urls) {
    std::vector<std::string> kept;
    for (const std::string& url : urls) {
        if (copies.peek(url)) kept.push_back(url);
    }
    return kept;
}

TEST(IndexCopiesTest, DownloadsInFlightShareTheBudgetWithTheCopies) {
    using Urls = std::vector<std::string>;
    const Urls urls = {"a", "b", "c"};
    const struct Step {
        const char* what;
        const char* url;  // put: the copy's URL; take and giveBack: none
        size_t bytes;
        bool result;
        Urls kept;
        size_t downloading;
    } steps[] = {
        {"put", "a", 30, true, {"a"}, 0},
        {"put", "b", 30, true, {"a", "b"}, 0},
        {"take", "", 30, true, {"a", "b"}, 30},
        // Makes room by dropping the least recently used copy.
        {"take", "", 20, true, {"b"}, 50},
        // Would not fit even with every copy dropped: nothing is dropped.
        {"take", "", 51, false, {"b"}, 50},
        {"giveBack", "", 20, true, {"b"}, 30},
        // A copy is kept beside the downloads in flight, dropping others.
        {"put", "c", 60, true, {"c"}, 30},
        // One that does not fit beside them is not kept, and drops nothing.
        {"put", "a", 71, false, {"c"}, 30},
        {"giveBack", "", 30, true, {"c"}, 0},
    };
    IndexCopies copies(100);
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.what) + " " + step.url + " " + std::to_string(step.bytes));
        bool result = true;
        if (std::string(step.what) == "put") {
            result = copies.put(step.url, std::make_shared<const std::string>(step.bytes, 'x'));
        } else if (std::string(step.what) == "take") {
            result = copies.take(step.bytes);
        } else {
            copies.giveBack(step.bytes);
        }
        EXPECT_EQ(result, step.result);
        EXPECT_EQ(keptUrls(copies, urls), step.kept);
        EXPECT_EQ(copies.totals().downloading, step.downloading);
        EXPECT_LE(copies.totals().bytes + copies.totals().downloading, 100u);
    }
}

TEST(IndexCopiesTest, WhatAFinishedDownloadTookBecomesItsCopysShare) {
    IndexCopies copies(100);
    ASSERT_TRUE(copies.put("old", std::make_shared<const std::string>(40, 'o')));
    MemoryReservation room(copies);
    ASSERT_TRUE(room.add(30));
    ASSERT_TRUE(room.add(30));
    EXPECT_EQ(keptUrls(copies, {"old"}), std::vector<std::string>{"old"});
    // Its 60 bytes go back before the copy of 55 takes its share.
    EXPECT_TRUE(copies.put("new", std::make_shared<const std::string>(55, 'n'), &room));
    EXPECT_EQ(room.taken(), 0u);
    EXPECT_EQ(keptUrls(copies, {"old", "new"}), (std::vector<std::string>{"old", "new"}));
    IndexCopyTotals totals = copies.totals();
    EXPECT_EQ(totals.bytes, 95u);
    EXPECT_EQ(totals.downloading, 0u);
}

}  // namespace

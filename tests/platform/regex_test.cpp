/*
 * Checks Regex against a backtracking engine's results: the leftmost match, greedy groups that
 * give back what the rest of the pattern needs, a dot that stops only at LF, and anchors that hold
 * only at the subject's two ends. A RegexMatch reports a group as matched when it took part and as
 * present only when it also holds bytes. The last test reuses one RegexMatch across patterns of 1
 * to 20 groups and subjects of up to 100002 bytes, on two threads at once.
 */
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Case {
    const char* what;
    std::string pattern;
    std::string subject;
    bool matches;
    // Only as many groups as listed are checked, so a failing case lists none.
    std::vector<std::string> groups;  // group 0 first
};

TEST(RegexTest, SearchesLikeABacktrackingEngine) {
    const Case cases[] = {
        {"leftmost match", "a+", "baaac", true, {"aaa"}},
        {"greedy, then backtracks", "(a+)(a*)(a)", "aaaa", true, {"aaaa", "aaa", "", "a"}},
        {"unanchored search", "([^:]+):(.*)", "::a:b", true, {"a:b", "a", "b"}},
        {"dot skips LF", ".+", "ab\ncd", true, {"ab"}},
        {"dot takes CR, NUL and high bytes", "^.+$", std::string("\r\0\xff", 3), true,
         {std::string("\r\0\xff", 3)}},
        {"dollar only at the very end", "a$", "a\n", false, {}},
        {"caret only at the start", "^b", "a\nb", false, {}},
        {"case-sensitive", "HTTP", "http", false, {}},
        {"empty subject", "x*", "", true, {""}},
    };
    for (const auto& c : cases) {
        Regex regex(c.pattern);
        RegexMatch match;
        // ASSERT ends the test at a wrong match result, because its groups would mean nothing.
        ASSERT_EQ(regex.search(c.subject, match), c.matches) << c.what;
        for (size_t i = 0; i < c.groups.size(); ++i) EXPECT_EQ(match.group(i), c.groups[i]) << c.what << " " << i;
    }
}

TEST(RegexTest, TellsAbsentGroupsFromEmptyOnes) {
    Regex regex("(x)?(y*)b(c)?");
    RegexMatch match;
    ASSERT_TRUE(regex.search("b", match));
    EXPECT_FALSE(match.matched(1));  // took no part
    EXPECT_TRUE(match.matched(2));   // took part, matched nothing
    // Group 2 took part but matched nothing, so it is matched yet not present.
    EXPECT_FALSE(match.present(1));
    EXPECT_FALSE(match.present(2));
    // A group that took no part reads as an empty string.
    EXPECT_EQ(match.group(1), "");
    EXPECT_FALSE(match.matched(3));  // trailing group that took no part
    EXPECT_FALSE(match.matched(9));  // no such group
    // The same match is filled again, so groups 1 and 3, absent before, must now show.
    ASSERT_TRUE(regex.search("xyybc", match));
    EXPECT_TRUE(match.present(1));
    EXPECT_EQ(match.group(2), "yy");
    EXPECT_EQ(match.group(3), "c");
}

// Each thread reuses one match block from search to search: what one search
// found must never show in the next, whatever the patterns' group counts or
// the subjects' lengths, nor in another thread's.
TEST(RegexTest, SearchesInARowAndSideBySideKeepApart) {
    // Twenty groups, more than the other patterns have, so their searches after this one must not
    // show its groups.
    Regex many("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)(q)(r)(s)(t)");
    Regex optional("(x)?b");
    Regex header("([^:]+):(.*)");
    auto searches = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            RegexMatch match;
            ASSERT_TRUE(optional.search("xb", match));
            ASSERT_TRUE(many.search("abcdefghijklmnopqrst", match));
            EXPECT_EQ(match.group(20), "t");
            // Right after the 20-group search, and after "xb" set group 1 earlier in the round,
            // group 1 must read as taking no part.
            ASSERT_TRUE(optional.search("b", match));
            EXPECT_FALSE(match.matched(1));
            // A group 1 of 100000 bytes, followed by a short search whose groups must not show any
            // of it.
            ASSERT_TRUE(header.search(std::string(100000, 'n') + ":v", match));
            EXPECT_EQ(match.group(2), "v");
            ASSERT_TRUE(header.search("k:w", match));
            EXPECT_EQ(match.group(1), "k");
            // A failing search at the end of each round, before the match is dropped.
            EXPECT_FALSE(header.search("no colon", match));
        }
    };
    std::thread other(searches, 50);
    searches(50);
    other.join();
}

}  // namespace

/*
 * Tests the helpers that pick the raw data channel out of a YP channel list. A template line from
 * rawFields is altered one field at a time to probe isRawIndexEntry. join and rawLine build whole
 * list texts for findRawIndexEntry, which must fill an IndexEntry with the channel id and the tip
 * host and port. splitTip is checked on its own against the regular-expression search it follows.
 */
#include "tovix/tovixtools.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace {

// Thirty-two hex characters, expected in entry.channelId whenever a qualifying line is found.
const char* kChannelId = "0123456789ABCDEF0123456789ABCDEF";

// The fields of the raw data channel's line as a YP lists it.
std::vector<std::string> rawFields() {
    // Exactly nineteen fields: isRawIndexEntry rejects a list one shorter or one longer, so cases
    // change values but never the count.
    return {"index.txt", kChannelId, "192.0.2.7:7145", "http://yp.example/", "", "list &amp; more",
            "-1", "-1", "0", "RAW", "", "", "", "", "index.txt", "12:34", "click", "", "0"};
}

std::string join(const std::vector<std::string>& fields) {
    std::string line;
    // The delimiter goes between fields, never after the last, so {"a", "b"} joins to "a<>b"; a
    // trailing "<>" would add an empty twentieth field.
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "<>" : "") + fields[i];
    return line;
}

// The raw channel's line with one field replaced.
std::string rawLine(size_t field, const std::string& value) {
    auto fields = rawFields();
    fields[field] = value;
    return join(fields);
}

TEST(IsRawIndexEntryTest, AcceptsOnlyTheRawDataChannel) {
    EXPECT_TRUE(isRawIndexEntry(rawFields()));
    // Copies the template on each call so every check differs from a qualifying entry in exactly
    // one field.
    auto with = [](size_t field, const std::string& value) {
        auto fields = rawFields();
        fields[field] = value;
        return fields;
    };
    EXPECT_TRUE(isRawIndexEntry(with(kIndexFieldName, "index_abc.txt")));
    // Only "index.txt" and the form "index_abc.txt" pass: letters after the underscore must be
    // lowercase and at least one, and any extra character, line end or repeated suffix fails.
    for (const char* name : {"index_ABC.txt", "index_1.txt", "index_.txt", "Index.txt", "index.txt ", "xindex.txt",
                             "index.txt\n", "x\nindex.txt", "indexatxt", "index", ".txt", "index_a.txt.txt"}) {
        EXPECT_FALSE(isRawIndexEntry(with(kIndexFieldName, name))) << name;
    }
    // The type must be exactly "RAW"; case and a trailing space both matter.
    for (const char* type : {"raw", "RAW ", "FLV", ""}) {
        EXPECT_FALSE(isRawIndexEntry(with(kIndexFieldType, type))) << type;
    }
    // The genre must keep the template's value; any other genre rejects the entry.
    EXPECT_FALSE(isRawIndexEntry(with(kIndexFieldGenre, "game")));
    auto fewer = rawFields();
    fewer.pop_back();
    auto more = rawFields();
    more.push_back("");
    EXPECT_FALSE(isRawIndexEntry(fewer));
    EXPECT_FALSE(isRawIndexEntry(more));
    EXPECT_FALSE(isRawIndexEntry({}));
}

TEST(FindRawIndexEntryTest, TakesTheFirstQualifyingLineWithATip) {
    const std::string other = join({"news", "FFFF", "198.51.100.1:7144", "", "talk", "", "", "", "", "FLV", "", "",
                                    "", "", "", "", "", "", ""});
    const std::string raw = join(rawFields());
    // When no digits follow the colon, the cases expect port 7144. A qualifying line with an empty
    // tip is passed over for a later one. A line end inside a field splits the line, so neither
    // half has the right field count.
    struct Case {
        const char* name;
        std::string text;
        bool found;
        const char* tipHost;
        uint16_t tipPort;
    } cases[] = {
        {"host and port", raw + "\n", true, "192.0.2.7", 7145},
        {"among other lines", other + "\r\n" + raw + "\r\n" + other + "\r\n", true, "192.0.2.7", 7145},
        {"lines ended by CR", other + "\r" + raw + "\r", true, "192.0.2.7", 7145},
        {"last line without an end", other + "\n" + raw, true, "192.0.2.7", 7145},
        {"no port", rawLine(kIndexFieldTip, "192.0.2.7"), true, "192.0.2.7", 7144},
        {"colon without port", rawLine(kIndexFieldTip, "192.0.2.7:"), true, "192.0.2.7", 7144},
        {"port not numeric", rawLine(kIndexFieldTip, "tracker:abc"), true, "tracker", 7144},
        {"leading colon", rawLine(kIndexFieldTip, ":7145"), true, "7145", 7144},
        {"empty tip skipped", rawLine(kIndexFieldTip, "") + "\n" + rawLine(kIndexFieldTip, "tracker:8000"), true,
         "tracker", 8000},
        {"colons only", rawLine(kIndexFieldTip, "::"), false, "", 0},
        {"extra delimiter at the end", raw + "<>\n", false, "", 0},
        {"split by a line end", rawLine(5 /* description */, "a\nb"), false, "", 0},
        {"other channels only", other + "\n" + other, false, "", 0},
        {"empty text", "", false, "", 0},
        {"not a list", "<html>\r\n\r\n</html>", false, "", 0},
    };
    for (const auto& c : cases) {
        // Seeding the entry with stale values shows that every call rewrites all three fields,
        // clearing them when nothing is found.
        IndexEntry entry{"stale", 1, "stale"};
        EXPECT_EQ(findRawIndexEntry(c.text, entry), c.found) << c.name;
        EXPECT_EQ(entry.tipHost, c.tipHost) << c.name;
        EXPECT_EQ(entry.tipPort, c.tipPort) << c.name;
        EXPECT_EQ(entry.channelId, c.found ? kChannelId : "") << c.name;
    }
}

// Host and port as the search "([^:]+):?([0-9]+)?" splits them.
TEST(SplitTipTest, TakesTheFirstHostAndTheDigitsAfterItsColon) {
    // An empty host means splitTip returns nothing. The search takes the first run of non-colons,
    // so "::tracker:1:2" gives host "tracker" and port "1". Only digits directly after that host's
    // optional colon count, so "tracker:x71" has no port.
    struct Case {
        std::string tip;
        std::optional<std::string> host;
        std::optional<std::string> port;  // nothing: the port took no part
    } cases[] = {
        {"tracker:7145", "tracker", "7145"},
        {"tracker", "tracker", std::nullopt},
        {"tracker:", "tracker", std::nullopt},
        {"tracker:71x", "tracker", "71"},
        {"tracker:x71", "tracker", std::nullopt},
        {"::tracker:1:2", "tracker", "1"},
        {"a\nb:1", "a\nb", "1"},  // a host may hold an LF
        {"::", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<TipParts> parts = splitTip(c.tip);
        ASSERT_EQ(parts.has_value(), c.host.has_value()) << c.tip;
        if (!parts) continue;
        EXPECT_EQ(parts->host, *c.host) << c.tip;
        // Turns the port into an optional string so a missing port compares equal to nullopt.
        EXPECT_EQ(parts->port ? std::optional<std::string>(*parts->port) : std::nullopt, c.port) << c.tip;
    }
}

TEST(FindRawIndexEntryTest, LetsATipPortOverflowEscape) {
    // 65536 is one past the largest uint16_t, and the second value overflows any 64-bit integer;
    // both must raise ConvOverflowError rather than fall back to the default port.
    for (const char* tip : {"192.0.2.7:65536", "192.0.2.7:99999999999999999999"}) {
        IndexEntry entry;
        EXPECT_THROW(findRawIndexEntry(rawLine(kIndexFieldTip, tip), entry), ConvOverflowError) << tip;
    }
}

}  // namespace

/*
 * Checks HeaderFields, an ordered list of name and value lines whose names match in any case. The
 * lookups, set, fieldElements and removeHopByHopFields are each tested on small lists, and lines()
 * turns a result into text.
 */
#include "http/header_fields.h"

#include <gtest/gtest.h>

namespace {

// One "name: value" line per field in list order, so order, spelling and duplicates all show in a
// comparison.
std::string lines(const HeaderFields& fields) {
    std::string text;
    for (const HeaderField& field : fields) text += field.name + ": " + field.value + "\n";
    return text;
}

TEST(HeaderFieldsTest, LooksUpTheLastLineOfANameInAnyCase) {
    HeaderFields fields = {{"Set-Cookie", "a"}, {"Host", "h"}, {"set-cookie", "b"}};
    ASSERT_NE(fields.last("SET-COOKIE"), nullptr);
    EXPECT_EQ(*fields.last("SET-COOKIE"), "b");
    EXPECT_EQ(fields.all("Set-Cookie"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fields.last("Cookie"), nullptr);
    EXPECT_FALSE(sameFieldName("Host", "Hos"));
}

// set rewrites the first matching line, keeping its place and its spelling of the name. It drops
// the later "content-length" duplicate, and it appends "Connection" because no line had that name.
TEST(HeaderFieldsTest, SetReplacesInPlaceOrAppends) {
    HeaderFields fields = {{"A", "1"}, {"Content-Length", "5"}, {"B", "2"}, {"content-length", "5"}};
    fields.set("Content-Length", "5");
    fields.set("Connection", "close");
    EXPECT_EQ(lines(fields), "A: 1\nContent-Length: 5\nB: 2\nConnection: close\n");
}

TEST(HeaderFieldsTest, SplitsListsIntoElements) {
    // Elements from every Connection line are trimmed of spaces and tabs, and the empty element
    // between the two commas is dropped.
    HeaderFields fields = {{"Connection", " keep-alive ,, X-A\t"}, {"connection", "x-b"}};
    EXPECT_EQ(fieldElements(fields, "Connection"), (std::vector<std::string>{"keep-alive", "X-A", "x-b"}));
}

// Removed are: Connection itself, every field it names (matched in any case), and Keep-Alive,
// Proxy-Connection, TE, Upgrade and Proxy-Authorization. Authorization stays. Content-Length,
// Transfer-Encoding and Host stay even when Connection lists them.
TEST(RemoveHopByHopFieldsTest, DropsThoseOfOneConnectionOnly) {
    const std::pair<HeaderFields, std::string> cases[] = {
        {{{"Host", "h"}, {"Accept", "*/*"}}, "Host: h\nAccept: */*\n"},
        {{{"Connection", "keep-alive, X-Hop"}, {"x-hop", "1"}, {"Keep-Alive", "timeout=5"}, {"A", "1"}}, "A: 1\n"},
        {{{"proxy-connection", "keep-alive"}, {"TE", "trailers"}, {"Upgrade", "h2c"},
          {"Proxy-Authorization", "Basic eA=="}, {"Authorization", "Basic eQ=="}},
         "Authorization: Basic eQ==\n"},
        // what frames the body and names the host stays, whatever Connection says
        {{{"Connection", "Content-Length, Transfer-Encoding, host"}, {"Content-Length", "3"}, {"Host", "h"}},
         "Content-Length: 3\nHost: h\n"},
    };
    // The pair is taken by value, because removeHopByHopFields edits the list and the table is
    // const.
    for (auto [fields, expected] : cases) {
        removeHopByHopFields(fields);
        EXPECT_EQ(lines(fields), expected);
    }
}

}  // namespace

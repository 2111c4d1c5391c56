// The Accept field: media ranges with their q-values, and which of the
// status page's forms (text, HTML, JSON; text first) a client asks for.
#include "http/media_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string_view> kOffered = {"text/plain", "text/html", "application/json"};
constexpr size_t kText = 0, kHtml = 1, kJson = 2;

TEST(MediaRangesTest, ChoosesWhatTheClientPrefersWithTiesToTheFirst) {
    const std::pair<std::string, size_t> cases[] = {
        {"", kText},
        {"*/*", kText},  // curl
        {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
         "application/signed-exchange;v=b3;q=0.7",
         kHtml},  // Chromium
        {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", kHtml},  // Firefox
        {"application/json", kJson},
        {"application/json, text/plain;q=0.5", kJson},
        {"application/json;q=0.5, text/plain", kText},
        {"text/html, application/json", kHtml},
        {"application/json, text/html", kHtml},  // a tie: the earlier offered
        {"text/html, text/plain", kText},
        {"text/*", kText},
        {"text/*, text/plain;q=0.1", kHtml},  // the exact range wins over text/*
        {"TEXT/HTML", kHtml},
        {"text/html;charset=UTF-8", kHtml},
        {"text/html;level=1", kText},  // a parameter no form has
        {"text/html;q=0", kText},
        {"*/*;q=0.1, text/html;q=0.2", kHtml},
        {"text/html;q=0.501, text/plain;q=0.5", kHtml},
        {"image/png", kText},  // nothing offered is acceptable: the first
        {"text/html;q=2", kText},  // no qvalue: the range is left out
        {"text/html;q=0.1234", kText},
        {"text/html;q=1.001", kText},
        {"text/html;q=1.000", kHtml},
        {"text/html ; q=0.9 , text/plain ; q=0.8", kHtml},
        {"text/html;q=0.9;ext=\"a,b\", text/plain;q=0.8", kHtml},  // a comma inside quotes
        {"text/html;foo=\"unclosed, text/plain", kText},
        {"*/html", kText},
        {"text/", kText},
        {",,text/html,,", kHtml},
        {"text/html\x01", kText},
    };
    for (const auto& [accept, form] : cases) EXPECT_EQ(preferredMediaType(accept, kOffered), form) << accept;
}

TEST(MediaRangesTest, ReadsRangesAndTheirQualities) {
    std::vector<MediaRange> ranges = parseAccept("Text/HTML;q=0.25, */*;Q=0, application/*;charset=\"utf-8\";q=1");
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].type, "text");
    EXPECT_EQ(ranges[0].subtype, "html");
    EXPECT_EQ(ranges[0].quality, 250);
    EXPECT_EQ(ranges[1].quality, 0);
    EXPECT_TRUE(ranges[2].charset);
    EXPECT_FALSE(ranges[2].otherParameters);
    EXPECT_EQ(qualityOf(ranges, "text/html"), 250);
    EXPECT_EQ(qualityOf(ranges, "application/json"), kFullQuality);
    EXPECT_EQ(qualityOf(ranges, "image/png"), 0);
    EXPECT_EQ(qualityOf({}, "text/html"), 0);
}

}  // namespace

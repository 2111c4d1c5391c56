// Content negotiation by a request's Accept field: its media ranges with their
// q-values, and the choice among the media types an answer can take. Every
// type offered is taken to be UTF-8 text, so a range's charset parameter
// matches when it says "utf-8"; a range with any other media parameter matches
// none of them. Pure functions over bytes; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The q-value of a range, in thousandths: 1000 for "q=1" or no q at all.
constexpr uint16_t kFullQuality = 1000;

struct MediaRange {
    std::string type;     // in lower case; "*" for any
    std::string subtype;  // in lower case; "*" for any
    bool otherParameters = false;  // a media parameter other than charset=utf-8
    bool charset = false;          // charset=utf-8 given
    uint16_t quality = kFullQuality;
};

// The media ranges of an Accept value (several lines joined by commas), in
// order. An element that is no well-formed range, or whose q is no qvalue
// (0 to 1 with at most three decimals), is left out.
std::vector<MediaRange> parseAccept(std::string_view value);

// The quality that `ranges` give `type` ("text/html", lower case): that of the
// most specific range that matches it, the earliest of equally specific ones;
// 0 when none matches.
uint16_t qualityOf(const std::vector<MediaRange>& ranges, std::string_view type);

// Which of `offered` (lower case types, the preferred first) the Accept value
// `accept` asks for: the one of the highest quality, the earlier on a tie. The
// first when `accept` holds no range, or accepts none of them.
size_t preferredMediaType(std::string_view accept, const std::vector<std::string_view>& offered);

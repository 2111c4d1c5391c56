// Fuzzes the Accept field's media ranges and the choice of the status page's
// form (text, HTML, JSON). The input is the field's value.
// Checks: every range read has a type and subtype in lower case, a wildcard
// type only with a wildcard subtype, and a quality of at most 1000; the form
// chosen is the one of the highest quality, text on a tie; an element that is
// no range, added at the end, changes nothing; the same value in capitals
// chooses the same form. No exception is accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/media_ranges.h"

namespace {

const char kDriver[] = "accept_header";
const std::vector<std::string_view> kOffered = {"text/plain", "text/html", "application/json"};

bool isLower(const std::string& text) {
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') return false;
    }
    return !text.empty();
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

void check(const std::string& accept) {
    std::vector<MediaRange> ranges = parseAccept(accept);
    for (const MediaRange& range : ranges) {
        fuzz::expect(isLower(range.type) && isLower(range.subtype), kDriver, "a range not in lower case");
        fuzz::expect(range.type != "*" || range.subtype == "*", kDriver, "*/subtype taken as a range");
        fuzz::expect(range.quality <= kFullQuality, kDriver, "a quality above 1");
    }
    size_t chosen = preferredMediaType(accept, kOffered);
    fuzz::expect(chosen < kOffered.size(), kDriver, "a form that is not offered");
    uint16_t best = qualityOf(ranges, kOffered[chosen]);
    for (size_t i = 0; i < kOffered.size(); ++i) {
        uint16_t quality = qualityOf(ranges, kOffered[i]);
        fuzz::expect(quality < best || (quality == best && i >= chosen) || ranges.empty(), kDriver,
                     "a form chosen over one of a higher quality, or a tie not given to the first");
    }
    fuzz::expect(preferredMediaType(accept + ",\x01", kOffered) == chosen, kDriver,
                 "an element that is no range changed the choice");
    fuzz::expect(preferredMediaType(upper(accept), kOffered) == chosen, kDriver, "capitals changed the choice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string accept(reinterpret_cast<const char*>(data), size);
    fuzz::guard(kDriver, [&] { check(accept); });
    return 0;
}

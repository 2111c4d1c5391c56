// Grammar read here: #( type "/" subtype *( OWS ";" OWS name "=" value ) ),
// value a token or a quoted string, names and types in any case; "q" ends the
// media parameters and what follows it is ignored.
#include "http/media_ranges.h"

#include <algorithm>
#include <cstring>

namespace {

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lowerCase);
    return result;
}

bool isTokenByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads from `text` at `at`, which each step moves past what it took.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool atEnd() const { return at_ >= text_.size(); }
    void skipBlanks() {
        while (!atEnd() && isBlank(text_[at_])) ++at_;
    }
    bool take(char c) {
        if (atEnd() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    std::string_view token() {
        size_t start = at_;
        while (!atEnd() && isTokenByte(text_[at_])) ++at_;
        return text_.substr(start, at_ - start);
    }
    // A token, or a quoted string without its quotes and escapes; false when
    // neither is there or the quotes do not close.
    bool value(std::string& out) {
        if (!take('"')) {
            out = token();
            return !out.empty();
        }
        out.clear();
        while (!atEnd()) {
            char c = text_[at_++];
            if (c == '"') return true;
            if (c == '\\') {
                if (atEnd()) return false;
                c = text_[at_++];
            }
            out += c;
        }
        return false;
    }

private:
    std::string_view text_;
    size_t at_ = 0;
};

// "0", "0.5", "1.000": in thousandths, or false.
bool parseQuality(std::string_view text, uint16_t& quality) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return false;
    uint16_t whole = static_cast<uint16_t>(text[0] - '0');
    if (text.size() == 1) {
        quality = whole * kFullQuality;
        return true;
    }
    if (text[1] != '.' || text.size() > 5) return false;
    uint16_t fraction = 0;
    for (size_t i = 2; i < 5; ++i) {
        char c = i < text.size() ? text[i] : '0';
        if (c < '0' || c > '9') return false;
        fraction = static_cast<uint16_t>(fraction * 10 + (c - '0'));
    }
    if (whole == 1 && fraction != 0) return false;
    quality = static_cast<uint16_t>(whole * kFullQuality + fraction);
    return true;
}

// One element; false when it is no media range.
bool parseRange(std::string_view element, MediaRange& range) {
    Reader reader(element);
    reader.skipBlanks();
    range.type = lowered(reader.token());
    if (range.type.empty() || !reader.take('/')) return false;
    range.subtype = lowered(reader.token());
    if (range.subtype.empty() || (range.type == "*" && range.subtype != "*")) return false;
    for (reader.skipBlanks(); reader.take(';'); reader.skipBlanks()) {
        reader.skipBlanks();
        std::string name = lowered(reader.token());
        std::string value;
        if (name.empty() || !reader.take('=') || !reader.value(value)) return false;
        if (name == "q") return parseQuality(value, range.quality);
        if (name == "charset" && lowered(value) == "utf-8") {
            range.charset = true;
        } else {
            range.otherParameters = true;
        }
    }
    return reader.atEnd();
}

// The elements between commas that stand outside quoted strings.
std::vector<std::string_view> splitElements(std::string_view value) {
    std::vector<std::string_view> elements;
    size_t start = 0;
    bool quoted = false;
    for (size_t at = 0; at < value.size(); ++at) {
        char c = value[at];
        if (quoted && c == '\\') {
            ++at;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            elements.push_back(value.substr(start, at - start));
            start = at + 1;
        }
    }
    elements.push_back(value.substr(std::min(start, value.size())));
    return elements;
}

// How closely a range names a type: a wildcard type, a wildcard subtype, an
// exact type, and an exact type with a charset rank ever higher.
int specificity(const MediaRange& range) {
    return (range.type != "*") + (range.subtype != "*") + (range.charset ? 1 : 0);
}

bool matches(const MediaRange& range, std::string_view type) {
    if (range.otherParameters) return false;
    if (range.type == "*") return true;
    size_t slash = type.find('/');
    if (type.substr(0, slash) != range.type) return false;
    return range.subtype == "*" || type.substr(slash + 1) == range.subtype;
}

}  // namespace

std::vector<MediaRange> parseAccept(std::string_view value) {
    std::vector<MediaRange> ranges;
    for (std::string_view element : splitElements(value)) {
        MediaRange range;
        if (parseRange(element, range)) ranges.push_back(std::move(range));
    }
    return ranges;
}

uint16_t qualityOf(const std::vector<MediaRange>& ranges, std::string_view type) {
    const MediaRange* best = nullptr;
    for (const MediaRange& range : ranges) {
        if (matches(range, type) && (best == nullptr || specificity(range) > specificity(*best))) best = &range;
    }
    return best == nullptr ? 0 : best->quality;
}

size_t preferredMediaType(std::string_view accept, const std::vector<std::string_view>& offered) {
    std::vector<MediaRange> ranges = parseAccept(accept);
    size_t preferred = 0;
    uint16_t highest = 0;
    for (size_t i = 0; i < offered.size() && !ranges.empty(); ++i) {
        uint16_t quality = qualityOf(ranges, offered[i]);
        if (quality > highest) {
            highest = quality;
            preferred = i;
        }
    }
    return preferred;
}

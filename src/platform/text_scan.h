// The building blocks of the hand-written matchers that split lines and URLs
// into their parts: byte classes, runs of a class, the end of what "any byte
// but LF" takes, the bracketed IPv6 literal and the HTTP version. Pure
// functions over byte strings (NUL and high bytes are ordinary bytes); any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace text_scan {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isVersionByte(char c) { return isDigit(c) || c == '.'; }
constexpr bool isNotSpace(char c) { return c != ' '; }

// The end of the run of bytes, from `from` on, that `inClass` accepts: `from`
// itself when there is none (or `from` is the end).
template <class ByteClass>
constexpr size_t runEnd(std::string_view text, size_t from, ByteClass inClass) {
    while (from < text.size() && inClass(text[from])) ++from;
    return from;
}

// The end of a run of one or more bytes of a class from `from` that `next`
// follows; npos when there is no such run.
template <class ByteClass>
constexpr size_t runBefore(std::string_view text, size_t from, ByteClass inClass, std::string_view next) {
    size_t end = runEnd(text, from, inClass);
    if (end == from || text.substr(end, next.size()) != next) return std::string_view::npos;
    return end;
}

// A colon at `at` and one or more digits after it: the longest run of them.
constexpr std::optional<std::string_view> colonPortAt(std::string_view text, size_t at) {
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    size_t end = runEnd(text, at + 1, isDigit);
    if (end == at + 1) return std::nullopt;
    return text.substr(at + 1, end - at - 1);
}

// A search for a pattern that starts with `literal`: tries `matchAt` just past
// each occurrence of the literal, from the left, and gives the first result
// that holds a match (an empty one when none does).
template <class MatchAt>
auto searchAfter(std::string_view text, std::string_view literal, MatchAt matchAt) -> decltype(matchAt(size_t{})) {
    for (size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, at + 1)) {
        if (auto found = matchAt(at + literal.size())) return found;
    }
    return {};
}

// True when `at` holds a byte that "any byte but LF" takes.
constexpr bool takesAnyButLf(std::string_view text, size_t at) { return at < text.size() && text[at] != '\n'; }

// The end of the longest run of "any byte but LF" from `from`: the first LF
// at or after it, or the end of the text.
constexpr size_t lineEnd(std::string_view text, size_t from) {
    size_t lf = text.find('\n', from);
    return lf == std::string_view::npos ? text.size() : lf;
}

// An IPv6 literal in brackets: "[", [0-9A-Fa-f.]*, ":", [0-9A-Fa-f:.]*, "]".
struct BracketedAddress {
    std::string_view address;  // between the brackets; holds a colon
    size_t end = 0;            // just past "]"
};

// The literal starting at `from`, if there is one.
constexpr std::optional<BracketedAddress> bracketedAddressAt(std::string_view text, size_t from) {
    if (from >= text.size() || text[from] != '[') return std::nullopt;
    size_t colon = runEnd(text, from + 1, [](char c) { return isHexDigit(c) || c == '.'; });
    if (colon >= text.size() || text[colon] != ':') return std::nullopt;
    size_t close = runEnd(text, colon + 1, [](char c) { return isHexDigit(c) || c == ':' || c == '.'; });
    if (close >= text.size() || text[close] != ']') return std::nullopt;
    return BracketedAddress{text.substr(from + 1, close - from - 1), close + 1};
}

// True when the whole text is "HTTP/" and one or more of [0-9.].
constexpr bool isHttpVersion(std::string_view text) {
    constexpr std::string_view kPrefix = "HTTP/";
    return text.size() > kPrefix.size() && text.substr(0, kPrefix.size()) == kPrefix &&
           runEnd(text, kPrefix.size(), isVersionByte) == text.size();
}

}  // namespace text_scan

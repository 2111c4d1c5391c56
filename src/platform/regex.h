// Regular-expression search over byte strings (PCRE2, 8-bit, no UTF): leftmost
// match, greedy backtracking quantifiers, numbered groups, case-sensitive, `.`
// matches every byte but LF, `^` and `$` anchor only at the ends of the subject.
// A compiled Regex is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

class RegexMatch {
public:
    // True when group `index` took part in the match.
    bool matched(size_t index) const;
    // The text of group `index`; empty when it did not take part.
    std::string group(size_t index) const;
    // The same text in place, valid until the match is searched into again.
    std::string_view view(size_t index) const;
    // True when group `index` took part and is not empty.
    bool present(size_t index) const { return !group(index).empty(); }

private:
    friend class Regex;
    std::string subject_;
    std::vector<std::pair<size_t, size_t>> spans_;  // npos start: did not take part
};

class Regex {
public:
    explicit Regex(const std::string& pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Searches the whole subject for the leftmost match; fills `match` on success.
    bool search(const std::string& subject, RegexMatch& match) const;
    bool search(const std::string& subject) const;

private:
    pcre2_real_code_8* code_;
    uint32_t groups_ = 0;  // capture groups of the pattern
};

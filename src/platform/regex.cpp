#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Room for the groups of every pattern in use, so that one block serves them all.
constexpr uint32_t kUsualPairs = 16;

// Past this length a subject may have made the engine's frames grow; the
// block is then given back rather than kept.
constexpr size_t kKeptSubjectBytes = 16 * 1024;

// The thread's own match block, with room for `pairs` offsets. It is kept
// from one search to the next: the engine keeps its backtracking frames
// (about 20 KiB) in it, which a block made for each search allocated again
// every time.
std::unique_ptr<pcre2_match_data, MatchDataDeleter>& threadMatchData(uint32_t pairs) {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
    if (!data || pcre2_get_ovector_count(data.get()) < pairs) {
        data.reset(pcre2_match_data_create(std::max(pairs, kUsualPairs), nullptr));
        if (!data) throw std::bad_alloc();
    }
    return data;
}

}  // namespace

bool RegexMatch::matched(size_t index) const {
    return index < spans_.size() && spans_[index].first != std::string::npos;
}

std::string RegexMatch::group(size_t index) const { return std::string(view(index)); }

std::string_view RegexMatch::view(size_t index) const {
    if (!matched(index)) return std::string_view();
    return std::string_view(subject_).substr(spans_[index].first, spans_[index].second - spans_[index].first);
}

Regex::Regex(const std::string& pattern) {
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_DOLLAR_ENDONLY, &error, &offset, context.get());
    if (code_ == nullptr) throw std::logic_error("Regex() bad pattern: " + pattern);
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups_);
}

Regex::~Regex() { pcre2_code_free(code_); }

bool Regex::search(const std::string& subject, RegexMatch& match) const {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter>& data = threadMatchData(groups_ + 1);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(),
                         nullptr);
    if (rc >= 0) {
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        match.subject_ = subject;
        match.spans_.assign(groups_ + 1, {std::string::npos, std::string::npos});
        for (uint32_t i = 0; i <= groups_ && i < static_cast<uint32_t>(rc); ++i) {
            if (ovector[2 * i] != PCRE2_UNSET) match.spans_[i] = {ovector[2 * i], ovector[2 * i + 1]};
        }
    }
    if (subject.size() > kKeptSubjectBytes) data.reset();
    return rc >= 0;
}

bool Regex::search(const std::string& subject) const {
    RegexMatch ignored;
    return search(subject, ignored);
}

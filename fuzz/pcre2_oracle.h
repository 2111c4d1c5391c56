// PCRE2 as the oracle of the hand-written matchers: the pattern strings that
// each matcher stands for, and a search with the options the program once
// gave them (8-bit, no UTF, LF as the newline, `$` only at the very end). Only
// the differential fuzz driver and the pattern benchmark use it; the program
// itself does not link PCRE2. A compiled pattern may be shared between
// threads; each thread keeps its own match block.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace pcre2_oracle {

// The patterns, each with the matcher that stands for it.
constexpr const char* kStatusLine = "HTTP/[0-9.]+ ([0-9]+) .*";  // matchStatusLine
constexpr const char* kHeaderLine = "([^:]+):(.*)";              // splitHeaderLine
constexpr const char* kHttpUrl =                                  // matchHttpUrl
    "http://(?:\\[([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)\\]|([^:/]+)):?([0-9]+)?(.+)";
constexpr const char* kStreamUrl =                                // matchStreamUrl
    "http://([^:/]+)(:([0-9]+))?(/[^/]+/([0-9a-fA-F]+)\\?tip=([^:&]+)(:([0-9]+))?)";
constexpr const char* kTip = "([^:]+):?([0-9]+)?";                // splitTip
constexpr const char* kIndexName = "^index(_[a-z]+)?\\.txt$";     // isRawIndexName
constexpr const char* kConnectLine = "^CONNECT ([^ ]+) (HTTP/[0-9.]+)$";  // matchConnectLine
constexpr const char* kAuthority =                                         // matchAuthority
    "^(?:\\[([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)\\]|([^ :/\\[\\]@?#]+)):([0-9]{1,5})$";
constexpr const char* kAbsoluteForm =  // matchAbsoluteForm
    "^([^ ]+) http://(?:\\[([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)\\]|([^ :/]+))(:([0-9]+))?([^ ]*) (HTTP/[0-9.]+)$";
constexpr const char* kPrefixedForm =  // matchPrefixedForm
    "^([^ ]+) /http://(?:\\[([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)\\]|([^ :/]+))(:([0-9]+))?([^ ]*) (HTTP/[0-9.]+)$";
constexpr const char* kLocalForm = "^([^ ]+) ([^ ]+) (HTTP/[0-9.]+)$";  // matchLocalForm
constexpr const char* kTrim = "[ \t\r\n]*(.+)[ \t\r\n]*";             // trim

// Where a group matched, as offsets into the subject; nothing when it took no part.
using Span = std::optional<std::pair<size_t, size_t>>;
// Groups 1 to n of a match.
using Groups = std::vector<Span>;

class Pattern {
public:
    explicit Pattern(std::string_view pattern) {
        std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
            pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
        pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_DOLLAR_ENDONLY,
                              &error, &offset, context.get());
        if (code_ == nullptr) fail("a pattern that does not compile", error);
        pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups_);
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Searches the whole subject for the leftmost match; on a match `groups`
    // gets the spans of groups 1 to n. Any outcome other than a match or no
    // match (a resource limit) aborts: the oracle must always answer.
    bool search(std::string_view subject, Groups& groups) const {
        pcre2_match_data* data = matchData();
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data,
                             nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0) fail("a search that neither matched nor failed to match", rc);
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        groups.assign(groups_, std::nullopt);
        for (uint32_t i = 1; i <= groups_ && i < static_cast<uint32_t>(rc); ++i) {
            if (ovector[2 * i] != PCRE2_UNSET) groups[i - 1] = std::make_pair(ovector[2 * i], ovector[2 * i + 1]);
        }
        return true;
    }

private:
    static constexpr uint32_t kPairs = 16;  // room for the groups of every pattern above

    struct MatchDataDeleter {
        void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
    };

    static pcre2_match_data* matchData() {
        thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
            pcre2_match_data_create(kPairs, nullptr));
        return data.get();
    }

    [[noreturn]] static void fail(const char* what, int rc) {
        std::fprintf(stderr, "pcre2_oracle: %s (%d)\n", what, rc);
        std::abort();
    }

    pcre2_code* code_ = nullptr;
    uint32_t groups_ = 0;
};

}  // namespace pcre2_oracle

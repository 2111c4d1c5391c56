// Differential fuzzing of the hand-written matchers against PCRE2 searching
// the patterns they stand for (pcre2_oracle.h). Every input is the subject of
// every pattern; for each, the matcher and the oracle must agree on whether it
// matches and, when it does, on every group: whether it took part and its
// exact span. A group that is another group with a colon in front ("(:([0-9]+))")
// is checked against that group; the index name's "(_[a-z]+)" against the
// name. trim is checked against the pattern it stands for: group 1, or the
// text itself when there is no match. Any difference aborts with both answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_support.h"
#include "http/http.h"
#include "http/http_get.h"
#include "http/tools.h"
#include "pcre2_oracle.h"
#include "platform/status_line.h"
#include "proxy/request_line.h"
#include "tovix/tovix.h"
#include "tovix/tovixtools.h"

namespace {

const char kDriver[] = "pattern_matchers";

using pcre2_oracle::Groups;
using pcre2_oracle::Span;

// The span of a part of `subject`; nothing for a part that took no part.
Span spanOf(std::string_view subject, std::optional<std::string_view> part) {
    if (!part) return std::nullopt;
    size_t start = static_cast<size_t>(part->data() - subject.data());
    return std::make_pair(start, start + part->size());
}

// The span of a colon and the part right after it.
Span withColon(Span part) {
    if (!part) return std::nullopt;
    return std::make_pair(part->first - 1, part->second);
}

std::string describe(const std::optional<Groups>& groups) {
    if (!groups) return "no match";
    std::string text = "match";
    for (const Span& span : *groups) {
        text += span ? " [" + std::to_string(span->first) + "," + std::to_string(span->second) + ")" : " unset";
    }
    return text;
}

std::string printable(std::string_view subject) {
    std::string text;
    for (unsigned char c : subject) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

// The compiled pattern, compiled once for the process.
const pcre2_oracle::Pattern& oracle(const char* pattern) {
    static std::map<std::string_view, std::unique_ptr<pcre2_oracle::Pattern>> compiled;
    std::unique_ptr<pcre2_oracle::Pattern>& entry = compiled[pattern];
    if (!entry) entry = std::make_unique<pcre2_oracle::Pattern>(pattern);
    return *entry;
}

std::optional<Groups> oracleSearch(const char* pattern, std::string_view subject) {
    Groups groups;
    if (!oracle(pattern).search(subject, groups)) return std::nullopt;
    return groups;
}

// The oracle's answer for `pattern` against the matcher's.
void compare(const char* pattern, std::string_view subject, const std::optional<Groups>& matcher) {
    std::optional<Groups> expected = oracleSearch(pattern, subject);
    fuzz::expect(expected == matcher, kDriver,
                 std::string("\"") + pattern + "\" on \"" + printable(subject) + "\": PCRE2 gives " +
                     describe(expected) + ", the matcher " + describe(matcher));
}

template <class Parts, class ToGroups>
std::optional<Groups> groupsOf(const std::optional<Parts>& parts, ToGroups toGroups) {
    if (!parts) return std::nullopt;
    return toGroups(*parts);
}

void checkStatusLine(std::string_view s) {
    compare(pcre2_oracle::kStatusLine, s,
            groupsOf(matchStatusLine(s), [&](std::string_view code) { return Groups{spanOf(s, code)}; }));
}

void checkHeaderLine(std::string_view s) {
    compare(pcre2_oracle::kHeaderLine, s, groupsOf(splitHeaderLine(s), [&](const HeaderLineParts& p) {
                return Groups{spanOf(s, p.name), spanOf(s, p.value)};
            }));
}

void checkHttpUrl(std::string_view s) {
    compare(pcre2_oracle::kHttpUrl, s, groupsOf(matchHttpUrl(s), [&](const HttpUrlParts& p) {
                return Groups{spanOf(s, p.address), spanOf(s, p.host), spanOf(s, p.port), spanOf(s, p.path)};
            }));
}

void checkStreamUrl(std::string_view s) {
    compare(pcre2_oracle::kStreamUrl, s, groupsOf(matchStreamUrl(s), [&](const StreamUrlParts& p) {
                Span port = spanOf(s, p.port);
                Span tipPort = spanOf(s, p.tipPort);
                return Groups{spanOf(s, p.host), withColon(port),           port,
                              spanOf(s, p.path), spanOf(s, p.channelId),    spanOf(s, p.tipHost),
                              withColon(tipPort), tipPort};
            }));
}

void checkTip(std::string_view s) {
    compare(pcre2_oracle::kTip, s, groupsOf(splitTip(s), [&](const TipParts& p) {
                return Groups{spanOf(s, p.host), spanOf(s, p.port)};
            }));
}

void checkIndexName(std::string_view s) {
    std::optional<Groups> matcher;
    if (isRawIndexName(s)) {
        // "index" "_suffix" ".txt": the suffix group takes part when the name is longer than "index.txt".
        constexpr size_t kStem = 5, kExtension = 4;
        Span suffix;
        if (s.size() > kStem + kExtension) suffix = std::make_pair(kStem, s.size() - kExtension);
        matcher = Groups{suffix};
    }
    compare(pcre2_oracle::kIndexName, s, matcher);
}

void checkRequestLine(std::string_view s) {
    compare(pcre2_oracle::kConnectLine, s, groupsOf(matchConnectLine(s), [&](const ConnectLineParts& p) {
                return Groups{spanOf(s, p.authority), spanOf(s, p.version)};
            }));
    compare(pcre2_oracle::kAuthority, s, groupsOf(matchAuthority(s), [&](const AuthorityParts& p) {
                return Groups{spanOf(s, p.address), spanOf(s, p.host), spanOf(s, p.port)};
            }));
    auto urlForm = [&](const UrlFormParts& p) {
        Span port = spanOf(s, p.port);
        return Groups{spanOf(s, p.method), spanOf(s, p.address), spanOf(s, p.host), withColon(port),
                      port,                spanOf(s, p.path),    spanOf(s, p.version)};
    };
    compare(pcre2_oracle::kAbsoluteForm, s, groupsOf(matchAbsoluteForm(s), urlForm));
    compare(pcre2_oracle::kPrefixedForm, s, groupsOf(matchPrefixedForm(s), urlForm));
    compare(pcre2_oracle::kLocalForm, s, groupsOf(matchLocalForm(s), [&](const LocalFormParts& p) {
                return Groups{spanOf(s, p.method), spanOf(s, p.target), spanOf(s, p.version)};
            }));
}

// trim gives group 1 of its pattern, or the text itself where it does not match.
void checkTrim(std::string_view s) {
    std::optional<Groups> match = oracleSearch(pcre2_oracle::kTrim, s);
    Span expected = match ? (*match)[0] : std::make_pair(size_t{0}, s.size());
    Span got = spanOf(s, trim(s));
    fuzz::expect(got == expected, kDriver,
                 "trim on \"" + printable(s) + "\": PCRE2 gives " + describe(Groups{expected}) + ", trim " +
                     describe(Groups{got}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view subject(reinterpret_cast<const char*>(data), size);
    fuzz::guard(kDriver, [&] {
        checkStatusLine(subject);
        checkHeaderLine(subject);
        checkHttpUrl(subject);
        checkStreamUrl(subject);
        checkTip(subject);
        checkIndexName(subject);
        checkRequestLine(subject);
        checkTrim(subject);
    });
    return 0;
}

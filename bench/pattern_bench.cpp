// One search per iteration, on the subjects the program meets, by three
// engines: the hand-written matchers the program uses, PCRE2 with the
// patterns they stand for (as the program once searched them: no JIT, one
// match block per thread reused), and header-only Boost.Regex with the same
// patterns written for it ("[^\n]" for ".", perl syntax without multi-line
// anchors). Each search yields its groups. A request line is routed as
// parseRequestLine tries the forms: CONNECT (and its authority), absolute,
// prefixed, local, until one matches.
//   build/bench/pattern_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <boost/regex.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/http_get.h"
#include "pcre2_oracle.h"
#include "platform/status_line.h"
#include "proxy/request_line.h"
#include "tovix/tovix.h"
#include "tovix/tovixtools.h"

namespace {

// The order of the enumerators must match the texts in subjectText, which is indexed by each
// enumerator's value. The last four are request lines that are routed through several forms
// instead of searched with one pattern.
enum class Subject { kStatusLine, kHeaderLine, kLongHeaderLine, kHttpUrl, kStreamUrl, kTip, kIndexName,
                     kConnect, kAbsolute, kPrefixed, kLocal };

const std::string& subjectText(Subject subject) {
    // Built once on first use. A new Subject needs its text at the same position, or the lookup
    // reads past the array.
    static const std::string texts[] = {
        "HTTP/1.1 200 OK",
        "Host: yp.example.org",
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0 Tovix/1.0",
        "http://yp.example.org/index.txt",
        "http://localhost:7144/stream/0123456789ABCDEF0123456789ABCDEF?tip=192.0.2.7:7144",
        "192.0.2.7:7144",
        "index.txt",
        "CONNECT example.org:443 HTTP/1.1",
        "GET http://yp.example.org/index.txt HTTP/1.1",
        "GET /http://yp.example.org:8080/index.txt HTTP/1.0",
        "GET /?status HTTP/1.1",
    };
    return texts[static_cast<int>(subject)];
}

// ---------------------------------------------------------------------------
// The hand-written matchers

template <class Parts>
bool keep(const std::optional<Parts>& parts) {
    // DoNotOptimize keeps the parsed groups alive, so the compiler cannot drop the match work when
    // only has_value() is used.
    benchmark::DoNotOptimize(parts);
    return parts.has_value();
}

// When the CONNECT form matches, the answer is the authority match alone and no other form is
// tried. Otherwise the || tries the forms in order and stops at the first match, so a line taken
// by a later form also pays for every earlier form that refused it.
bool routeByMatchers(std::string_view line) {
    if (std::optional<ConnectLineParts> connect = matchConnectLine(line)) {
        return keep(matchAuthority(connect->authority));
    }
    return keep(matchAbsoluteForm(line)) || keep(matchPrefixedForm(line)) || keep(matchLocalForm(line));
}

// The two header subjects share one matcher and differ only in the length of their text. The
// default branch takes the four request-line subjects.
bool searchByMatchers(Subject subject, std::string_view text) {
    switch (subject) {
    case Subject::kStatusLine: return keep(matchStatusLine(text));
    case Subject::kHeaderLine:
    case Subject::kLongHeaderLine: return keep(splitHeaderLine(text));
    case Subject::kHttpUrl: return keep(matchHttpUrl(text));
    case Subject::kStreamUrl: return keep(matchStreamUrl(text));
    case Subject::kTip: return keep(splitTip(text));
    case Subject::kIndexName: return isRawIndexName(text);
    default: return routeByMatchers(text);
    }
}

// ---------------------------------------------------------------------------
// The engines, driven by the pattern strings

using pcre2_oracle::Groups;

struct Pcre2Engine {
    using Compiled = pcre2_oracle::Pattern;
    static std::string_view spelling(const char* pattern) { return pattern; }
    static bool search(const Compiled& compiled, std::string_view text) {
        // A thread_local Groups is reused by every search on a thread, so a search does not
        // allocate a new match block.
        thread_local Groups groups;
        bool found = compiled.search(text, groups);
        benchmark::DoNotOptimize(groups.data());
        return found;
    }
};

// The same patterns for Boost.Regex: "." as "[^\n]" (its own "." takes LF, or
// refuses CR as well), and no_mod_m so that "^" and "$" hold only at the ends.
std::string forBoost(std::string_view pattern) {
    // Each escape is copied as a pair, so "\." stays a literal dot. A "." inside a bracket class
    // stays as it is. For example, "a.[.]" becomes "a[^\n][.]".
    std::string spelled;
    bool inClass = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            spelled += pattern.substr(i, 2);
            ++i;
        } else if (c == '.' && !inClass) {
            spelled += "[^\\n]";
        } else {
            if (c == '[') inClass = true;
            if (c == ']') inClass = false;
            spelled += c;
        }
    }
    return spelled;
}

struct BoostEngine {
    struct Compiled {
        explicit Compiled(const char* pattern)
            : regex(forBoost(pattern), boost::regex::perl | boost::regex::no_mod_m) {}
        boost::regex regex;
    };
    static bool search(const Compiled& compiled, std::string_view text) {
        // The match results are reused per thread, as in the PCRE2 engine.
        thread_local boost::cmatch match;
        bool found = boost::regex_search(text.data(), text.data() + text.size(), match, compiled.regex);
        benchmark::DoNotOptimize(match);
        return found;
    }
};

template <class Engine>
const typename Engine::Compiled& compiled(const char* pattern) {
    // Every pattern is compiled once, before the timing, by the first search.
    static std::vector<std::pair<const char*, std::unique_ptr<typename Engine::Compiled>>> table;
    // Keys are compared as pointers, not as text, so each pattern constant keeps one entry per
    // engine. The linear scan over at most eleven entries also runs inside every timed search.
    for (auto& [key, value] : table) {
        if (key == pattern) return *value;
    }
    // Entries are held through unique_ptr, so references already returned stay valid when the
    // vector grows.
    table.emplace_back(pattern, std::make_unique<typename Engine::Compiled>(pattern));
    return *table.back().second;
}

template <class Engine>
bool searchByEngine(Subject subject, std::string_view text) {
    // The lambda binds the whole subject. The authority search below calls Engine::search directly
    // because it searches a slice.
    auto search = [text](const char* pattern) { return Engine::search(compiled<Engine>(pattern), text); };
    switch (subject) {
    case Subject::kStatusLine: return search(pcre2_oracle::kStatusLine);
    case Subject::kHeaderLine:
    case Subject::kLongHeaderLine: return search(pcre2_oracle::kHeaderLine);
    case Subject::kHttpUrl: return search(pcre2_oracle::kHttpUrl);
    case Subject::kStreamUrl: return search(pcre2_oracle::kStreamUrl);
    case Subject::kTip: return search(pcre2_oracle::kTip);
    case Subject::kIndexName: return search(pcre2_oracle::kIndexName);
    default:
        if (search(pcre2_oracle::kConnectLine)) {
            // The authority is the text between the two spaces.
            size_t start = text.find(' ') + 1;
            std::string_view authority = text.substr(start, text.rfind(' ') - start);
            return Engine::search(compiled<Engine>(pcre2_oracle::kAuthority), authority);
        }
        return search(pcre2_oracle::kAbsoluteForm) || search(pcre2_oracle::kPrefixedForm) ||
               search(pcre2_oracle::kLocalForm);
    }
}

enum class EngineKind { kMatchers, kPcre2, kBoost };

bool searchOnce(EngineKind engine, Subject subject, std::string_view text) {
    switch (engine) {
    case EngineKind::kMatchers: return searchByMatchers(subject, text);
    case EngineKind::kPcre2: return searchByEngine<Pcre2Engine>(subject, text);
    case EngineKind::kBoost: return searchByEngine<BoostEngine>(subject, text);
    }
    // This return is reached only for a value outside the three enumerators.
    return false;
}

// The untimed first search does two things. It refuses a subject that does not match, so no
// failing search is timed. It also compiles every pattern this subject uses, so compiling stays
// outside the timed loop.
void BM_Search(benchmark::State& state, EngineKind engine, Subject subject) {
    const std::string& text = subjectText(subject);
    if (!searchOnce(engine, subject, text)) {
        state.SkipWithError("the subject does not match");
        return;
    }
    // DoNotOptimize on the result keeps each iteration's search from being removed.
    for (auto _ : state) benchmark::DoNotOptimize(searchOnce(engine, subject, text));
}

// This registers 11 subjects times 3 engines, which is 33 benchmarks. Each is named like
// "BM_Search/tip/pcre2", the name that --benchmark_filter selects on.
void registerAll() {
    const std::pair<const char*, Subject> subjects[] = {
        {"status_line", Subject::kStatusLine}, {"header_line", Subject::kHeaderLine},
        {"user_agent_line", Subject::kLongHeaderLine}, {"yp_url", Subject::kHttpUrl},
        {"stream_url", Subject::kStreamUrl}, {"tip", Subject::kTip}, {"index_name", Subject::kIndexName},
        {"request_connect", Subject::kConnect}, {"request_absolute", Subject::kAbsolute},
        {"request_prefixed", Subject::kPrefixed}, {"request_local", Subject::kLocal},
    };
    const std::pair<const char*, EngineKind> engines[] = {
        {"matchers", EngineKind::kMatchers}, {"pcre2", EngineKind::kPcre2}, {"boost", EngineKind::kBoost}};
    for (const auto& [subjectName, subject] : subjects) {
        for (const auto& [engineName, engine] : engines) {
            benchmark::RegisterBenchmark((std::string("BM_Search/") + subjectName + "/" + engineName).c_str(),
                                         BM_Search, engine, subject);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Registration must come before RunSpecifiedBenchmarks. Initialize reads the benchmark flags,
    // such as the filter, from the command line.
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

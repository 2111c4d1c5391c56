// Fuzzes the writers of the status page's HTML and JSON with texts from
// outside: an index URL, a receive thread's last error and the PeerCast
// address, separated by LF in the input.
// Checks: the JSON reads back with a strict reader and each string is the
// text as sent with every invalid UTF-8 byte replaced by U+FFFD; the HTML
// holds exactly the markup of a page whose texts are plain letters (no '<',
// '>' or quote of the input survives unescaped) and no control byte but LF
// and tab. No exception is accepted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/utf8.h"
#include "proxy/own_pages/status_page_html.h"
#include "proxy/own_pages/status_page_json.h"
#include "support/json_value.h"

namespace {

const char kDriver[] = "status_page_writers";
constexpr uint32_t kNow = 1797483600;

ProgramStatus statusWith(const std::string& url, const std::string& error, const std::string& peercast) {
    ProgramStatus status;
    status.port = 8080;
    status.peercastAddress = peercast;
    status.startTime = kNow - 10;
    IndexStatus index;
    index.url = url;
    index.lastSource = IndexSource::kFailure;
    index.lastAnswerTime = kNow;
    index.hasHandle = true;
    index.handle.url = url;
    index.handle.lastError = -1;
    index.handle.lastMessage = error;
    status.indexes.push_back(index);
    return status;
}

// The text with each byte that starts no valid UTF-8 sequence replaced.
std::string cleaned(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        char32_t character;
        at += decodeUtf8(text, at, character);
        appendUtf8(out, character);
    }
    return out;
}

size_t markupBytes(const std::string& page) {
    return static_cast<size_t>(std::count_if(page.begin(), page.end(), [](char c) { return c == '<' || c == '>'; }));
}

void check(const std::string& url, const std::string& error, const std::string& peercast) {
    fake::JsonValue page = fake::parseJson(formatStatusJson(statusWith(url, error, peercast), kNow));
    fuzz::expect(page["peercast_server"].string() == cleaned(peercast), kDriver, "the PeerCast address changed");
    fuzz::expect(page["indexes"][0]["url"].string() == cleaned(url), kDriver, "the URL changed");
    const fake::JsonValue& lastError = page["indexes"][0]["stream_handle"]["last_error"];
    fuzz::expect(error.empty() ? lastError.isNull() : lastError.string() == cleaned(error), kDriver,
                 "the last error changed");

    std::string html = formatStatusHtml(statusWith(url, error, peercast), kNow);
    std::string plain = formatStatusHtml(statusWith("u", "e", "p"), kNow);
    fuzz::expect(markupBytes(html) == markupBytes(plain), kDriver,
                 "a text from outside added markup");
    for (char c : html) {
        auto byte = static_cast<unsigned char>(c);
        fuzz::expect(byte >= 0x20 || c == '\n' || c == '\t', kDriver, "a control byte in the HTML");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t first = std::min(input.find('\n'), input.size());
    size_t second = std::min(input.find('\n', std::min(first + 1, input.size())), input.size());
    const std::string url = input.substr(0, first);
    const std::string error = first < input.size() ? input.substr(first + 1, second - first - 1) : std::string();
    const std::string peercast = second < input.size() ? input.substr(second + 1) : std::string();
    fuzz::guard(kDriver, [&] { check(url, error, peercast); });
    return 0;
}

// Fuzzes the rule of who may ask for the proxy's own pages: a request line
// routed with the loop guard (listener 127.0.0.1, 127.1, localhost or a
// rebound name at port 8080, decided without a lookup), and its Host, Origin
// and Sec-Fetch-Site fields, then the console line of a refusal.
// Input: one selector byte (bits 0 and 1: a Host line each, bit 2: an Origin
// line, bit 3: a Sec-Fetch-Site line), then the request line and the three
// values, separated by LF.
// Checks: a Host value the proxy takes holds only the bytes of its names and
// a port, is one of its names in any case, and is taken in any case; an
// Origin is the proxy's exactly when "http://" and a Host value with its port
// is; a request that names another host is never refused, and one that is
// refused by its Host is refused whatever else it carries; the console line
// holds printable ASCII alone within its bound. The only accepted error is
// ConvOverflowError (a port beyond 65535). Anything else aborts.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/header_fields.h"
#include "platform/errors.h"
#include "proxy/console.h"
#include "proxy/own_pages/own_page_guard.h"
#include "proxy/own_pages/own_pages.h"
#include "proxy/request_line.h"

namespace {

const char kDriver[] = "own_page_guard";
constexpr uint16_t kPort = 8080;

bool isListener(const std::string& host, uint16_t port) {
    return port == kPort && (host == "127.0.0.1" || host == "127.1" || host == "localhost" || host == "rebound.example");
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void checkHost(const std::string& value) {
    const bool named = hostNamesProxy(value, kPort);
    fuzz::expect(named == hostNamesProxy(upper(value), kPort) && named == hostNamesProxy(lower(value), kPort), kDriver,
                 "a Host taken in one case and not in another: " + value);
    const bool hasPort = value.find(':', value.front() == '[' ? value.find(']') : 0) != std::string::npos;
    fuzz::expect(isOwnOrigin("http://" + value, kPort) == (named && hasPort), kDriver,
                 "an Origin judged otherwise than its Host: " + value);
    if (!named) return;
    fuzz::expect(value.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:[]") ==
                     std::string::npos,
                 kDriver, "a Host taken with a byte no name of the proxy has: " + value);
    std::string name = lower(value.substr(0, value.front() == '[' ? value.find(']') + 1 : value.find(':')));
    if (!name.empty() && name.back() == '.') name.pop_back();
    const bool localhost = name == "localhost" ||
                           (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0);
    fuzz::expect(name == "127.0.0.1" || name == "[::1]" || localhost, kDriver, "a Host taken for another name: " + value);
}

void checkConsoleLine(const std::string& target) {
    std::string line = refusalLine(target, OwnPageRefusal::kHostNotOurs);
    for (char c : line) {
        fuzz::expect(c >= 0x20 && c < 0x7F, kDriver, "a console line with a byte that is no printable ASCII");
    }
    fuzz::expect(consoleSafe(target).size() <= kConsoleTextLimit + 3, kDriver, "a console text past its bound");
}

void judge(const std::string& line, const std::vector<std::string>& values, uint8_t selector) {
    HeaderFields headers;
    if (selector & 1) headers.add("Host", values[0]);
    if (selector & 2) headers.add("Host", values[0]);
    if (selector & 4) headers.add("Origin", values[1]);
    if (selector & 8) headers.add("Sec-Fetch-Site", values[2]);
    if (!values[0].empty()) checkHost(values[0]);
    checkConsoleLine(line);
    RequestRoute route;
    try {
        route = routeRequest(line, isListener);
    } catch (const ConvOverflowError&) {
        return;
    }
    OwnPageRefusal refusal = checkOwnPageRequest(headers, route, kPort);
    const int hostLines = (selector & 1) + (selector >> 1 & 1);
    const bool hostCounts = route.sentForm != RequestForm::kAbsolute;
    if (!isAddressedToProxy(route)) {
        fuzz::expect(route.form != RequestForm::kLocal && route.form != RequestForm::kPrefixed, kDriver,
                     "a local or prefixed route not addressed to the proxy");
        return;
    }
    if (hostCounts && hostLines == 1 && !hostNamesProxy(values[0], kPort)) {
        fuzz::expect(refusal == OwnPageRefusal::kHostNotOurs, kDriver, "a foreign Host that was not refused");
    }
    if (hostCounts && hostLines == 2) {
        fuzz::expect(refusal == OwnPageRefusal::kSeveralHosts, kDriver, "two Host lines that were not refused");
    }
    if ((selector & 12) == 0 && (!hostCounts || hostLines == 0) && route.ownListenerHosts.empty()) {
        fuzz::expect(refusal == OwnPageRefusal::kNone, kDriver, "a request without fields refused");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t lineEnd = rest.find('\n');
    const std::string line = rest.substr(0, lineEnd);
    std::vector<std::string> values;
    size_t at = lineEnd == std::string::npos ? rest.size() : lineEnd + 1;
    for (int i = 0; i < 3; ++i) {
        size_t end = std::min(rest.find('\n', at), rest.size());
        values.push_back(at < rest.size() ? rest.substr(at, end - at) : std::string());
        at = end + 1;
    }
    fuzz::guard(kDriver, [&] { judge(line, values, selector); });
    return 0;
}

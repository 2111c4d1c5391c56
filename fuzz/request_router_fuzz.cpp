// Fuzzes routeRequest, the request-line router with the loop guard. The
// listener is 127.0.0.1 or localhost at port 8080 (decided without a name
// lookup, so no input leaves the process). Checks: a line that does not name
// the listener routes exactly as parseRequestLine says; one that does routes
// as its path sent straight to the proxy would; the result never names the
// listener; and the guard takes fewer turns than the line has bytes.
// The only accepted error is ConvOverflowError (a port beyond 65535).
// Anything else aborts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/errors.h"
#include "proxy/request_line.h"

namespace {

const char kDriver[] = "request_router";
constexpr uint16_t kListenerPort = 8080;

bool isListener(const std::string& host, uint16_t port) {
    return port == kListenerPort && (host == "127.0.0.1" || host == "localhost");
}

bool namesAHost(const RequestRoute& route) {
    return route.form == RequestForm::kAbsolute || route.form == RequestForm::kPrefixed;
}

bool sameRoute(const RequestRoute& a, const RequestRoute& b) {
    return a.form == b.form && a.method == b.method && a.host == b.host && a.port == b.port && a.path == b.path &&
           a.target == b.target && a.version == b.version;
}

void route(const std::string& line) {
    size_t turns = 0;
    auto countingTest = [&turns](const std::string& host, uint16_t port) {
        ++turns;
        return isListener(host, port);
    };
    RequestRoute routed;
    try {
        routed = routeRequest(line, countingTest);
    } catch (const ConvOverflowError& error) {
        fuzz::expect(fuzz::startsWith(error.message(), "Error: overflow "), kDriver,
                     "ConvOverflowError with the message " + error.message());
        return;
    }
    fuzz::expect(turns <= line.size(), kDriver, "the loop guard took more turns than the line has bytes");
    fuzz::expect(!namesAHost(routed) || !isListener(routed.host, routed.port), kDriver,
                 "a route that still names the listener");
    RequestRoute parsed = parseRequestLine(line);
    if (!namesAHost(parsed) || !isListener(parsed.host, parsed.port)) {
        fuzz::expect(sameRoute(routed, parsed), kDriver, "a line that names another host routed differently");
        return;
    }
    fuzz::expect(sameRoute(routed, routeRequest(relayedRequestLine(parsed), isListener)), kDriver,
                 "a line to the listener routed otherwise than its path sent straight");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    fuzz::guard(kDriver, [&] { route(line); });
    return 0;
}

// Fuzzes routeRequest, the request-line router with the loop guard, and the
// authorities of CONNECT and bracketed IPv6 hosts. The listener is 127.0.0.1,
// ::ffff:127.0.0.1 or localhost at port 8080 (decided without a name lookup,
// so no input leaves the process). Checks: a line that does not name the
// listener routes exactly as parseRequestLine says; one that does routes as
// its path sent straight to the proxy would; the result never names the
// listener; the guard takes fewer turns than the line has bytes; a host holds
// a colon only when it came in brackets; a tunnel has a host and a port from 1
// to 65535; a host written back as host:port (bracketed where needed)
// routes to the same host and port again; and the route keeps the form the
// line was sent in and, in order, every host that the guard took off it.
// The only accepted error is ConvOverflowError (a port beyond 65535).
// Anything else aborts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "proxy/request_line.h"

namespace {

const char kDriver[] = "request_router";
constexpr uint16_t kListenerPort = 8080;

bool isListener(const std::string& host, uint16_t port) {
    return port == kListenerPort && (host == "127.0.0.1" || host == "::ffff:127.0.0.1" || host == "localhost");
}

bool namesAHost(const RequestRoute& route) {
    return route.form == RequestForm::kAbsolute || route.form == RequestForm::kPrefixed;
}

bool sameRoute(const RequestRoute& a, const RequestRoute& b) {
    return a.form == b.form && a.method == b.method && a.host == b.host && a.port == b.port && a.path == b.path &&
           a.target == b.target && a.version == b.version;
}

// The route's host and port, written back into a line of the same form.
void checkHostRoundTrip(const RequestRoute& route) {
    std::string authority = formatHostPort(route.host, route.port);
    RequestRoute again;
    if (route.form == RequestForm::kConnect) {
        again = parseRequestLine("CONNECT " + authority + " " + route.version);
    } else if (route.form == RequestForm::kAbsolute && (route.path.empty() || route.path[0] == '/')) {
        again = parseRequestLine(route.method + " http://" + authority + route.path + " " + route.version);
    } else {
        return;
    }
    fuzz::expect(again.form == route.form && again.host == route.host && again.port == route.port, kDriver,
                 "host:port written back routes elsewhere: " + authority);
}

void checkHost(const RequestRoute& route) {
    bool bracketed = route.host.find(':') != std::string::npos;
    if (route.form == RequestForm::kConnect) {
        fuzz::expect(!route.host.empty() && route.port != 0, kDriver, "a tunnel without a host or a port");
        fuzz::expect(route.target.find(bracketed ? "[" + route.host + "]:" : route.host + ":") == 0, kDriver,
                     "a tunnel's host is not the authority's");
    }
    if (route.form == RequestForm::kConnect || namesAHost(route)) checkHostRoundTrip(route);
    if (route.form == RequestForm::kBadAuthority) fuzz::expect(route.host.empty(), kDriver, "a bad authority with a host");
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
    checkHost(parsed);
    fuzz::expect(routed.sentForm == parsed.form, kDriver, "a route that lost the form its line was sent in");
    if (!namesAHost(parsed) || !isListener(parsed.host, parsed.port)) {
        fuzz::expect(sameRoute(routed, parsed), kDriver, "a line that names another host routed differently");
        fuzz::expect(routed.ownListenerHosts.empty(), kDriver, "hosts taken off a line that names another host");
        return;
    }
    RequestRoute straight = routeRequest(relayedRequestLine(parsed), isListener);
    fuzz::expect(sameRoute(routed, straight), kDriver, "a line to the listener routed otherwise than its path sent straight");
    std::vector<std::string> taken = {parsed.host};
    taken.insert(taken.end(), straight.ownListenerHosts.begin(), straight.ownListenerHosts.end());
    fuzz::expect(routed.ownListenerHosts == taken, kDriver, "the hosts taken off the line are not the listener's URLs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    fuzz::guard(kDriver, [&] { route(line); });
    return 0;
}

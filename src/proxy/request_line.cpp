#include "proxy/request_line.h"

#include <algorithm>
#include <vector>

#include "platform/conv.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/regex.h"

namespace {

// Groups: 1 method, 2 IPv6 address in brackets, 3 any other host, 4 colon and
// port, 5 port, 6 path, 7 version.
const Regex& absolutePattern() {
    static const Regex pattern(
        "^([^ ]+) http://(?:\\[([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)\\]|([^ :/]+))(:([0-9]+))?([^ ]*) (HTTP/[0-9.]+)$");
    return pattern;
}

const Regex& prefixedPattern() {
    static const Regex pattern(
        "^([^ ]+) /http://(?:\\[([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)\\]|([^ :/]+))(:([0-9]+))?([^ ]*) (HTTP/[0-9.]+)$");
    return pattern;
}

// Groups: 1 authority, 2 version.
const Regex& connectPattern() {
    static const Regex pattern("^CONNECT ([^ ]+) (HTTP/[0-9.]+)$");
    return pattern;
}

// host:port with a port of one to five digits. Groups: 1 IPv6 address in
// brackets, 2 any other host, 3 port.
const Regex& authorityPattern() {
    static const Regex pattern("^(?:\\[([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)\\]|([^ :/\\[\\]@?#]+)):([0-9]{1,5})$");
    return pattern;
}

// A CONNECT line: the host and a port of 1 to 65535, else a bad authority.
RequestRoute routeToTunnel(const RegexMatch& line) {
    RequestRoute route;
    route.form = RequestForm::kBadAuthority;
    route.method = "CONNECT";
    route.target = line.group(1);
    route.version = line.group(2);
    RegexMatch match;
    if (!authorityPattern().search(route.target, match)) return route;
    uint32_t port = toUint32(match.group(3));
    if (port == 0 || port > 65535) return route;
    route.form = RequestForm::kConnect;
    route.host = match.present(1) ? match.group(1) : match.group(2);
    route.port = static_cast<uint16_t>(port);
    return route;
}

// Groups: 1 method, 2 target, 3 version.
const Regex& localPattern() {
    static const Regex pattern("^([^ ]+) ([^ ]+) (HTTP/[0-9.]+)$");
    return pattern;
}

// A group that took no part in the match, or matched nothing, is absent.
RequestRoute routeToHost(RequestForm form, const RegexMatch& match) {
    RequestRoute route;
    route.form = form;
    route.method = match.group(1);
    route.host = match.present(2) ? match.group(2) : match.group(3);
    if (match.present(5)) route.port = toUint16(match.group(5));
    if (match.present(6)) route.path = match.group(6);
    route.version = match.group(7);
    return route;
}

}  // namespace

RequestRoute parseRequestLine(const std::string& requestLine) {
    RegexMatch match;
    if (connectPattern().search(requestLine, match)) return routeToTunnel(match);
    if (absolutePattern().search(requestLine, match)) return routeToHost(RequestForm::kAbsolute, match);
    if (prefixedPattern().search(requestLine, match)) return routeToHost(RequestForm::kPrefixed, match);
    RequestRoute route;
    if (localPattern().search(requestLine, match)) {
        route.form = RequestForm::kLocal;
        route.method = match.group(1);
        route.target = match.group(2);
        route.version = match.group(3);
    }
    return route;
}

std::string relayedRequestLine(const RequestRoute& route) {
    return route.method + " " + route.path + " " + route.version;
}

bool targetsOwnListener(const std::string& host, uint16_t port, uint16_t listenerPort) {
    if (port != listenerPort) return false;
    std::vector<SocketAddress> addresses;
    try {
        addresses = resolveAll(host, port);
    } catch (const AddressException&) {
        return false;
    }
    return std::any_of(addresses.begin(), addresses.end(),
                       [listenerPort](const SocketAddress& a) { return a.reachesLoopbackListener(listenerPort); });
}

RequestRoute routeRequest(const std::string& requestLine, uint16_t listenerPort) {
    return routeRequest(requestLine, [listenerPort](const std::string& host, uint16_t port) {
        return targetsOwnListener(host, port, listenerPort);
    });
}

RequestRoute routeRequest(const std::string& requestLine, const OwnListenerTest& isOwnListener) {
    RequestRoute route = parseRequestLine(requestLine);
    const RequestForm sentForm = route.form;
    std::vector<std::string> ownListenerHosts;
    // Each turn drops the scheme and host from the line, so this ends.
    while ((route.form == RequestForm::kAbsolute || route.form == RequestForm::kPrefixed) &&
           isOwnListener(route.host, route.port)) {
        ownListenerHosts.push_back(route.host);
        route = parseRequestLine(relayedRequestLine(route));
    }
    route.sentForm = sentForm;
    route.ownListenerHosts = std::move(ownListenerHosts);
    return route;
}

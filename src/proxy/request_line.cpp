#include "proxy/request_line.h"

#include <netinet/in.h>

#include "platform/conv.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/regex.h"

namespace {

// Groups: 1 method, 2 host, 3 colon and port, 4 port, 5 path, 6 version.
const Regex& absolutePattern() {
    static const Regex pattern("^([^ ]+) http://([^ :/]+)(:([0-9]+))?([^ ]*) (HTTP/[0-9.]+)$");
    return pattern;
}

const Regex& prefixedPattern() {
    static const Regex pattern("^([^ ]+) /http://([^ :/]+)(:([0-9]+))?([^ ]*) (HTTP/[0-9.]+)$");
    return pattern;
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
    route.host = match.group(2);
    if (match.present(4)) route.port = toUint16(match.group(4));
    if (match.present(5)) route.path = match.group(5);
    route.version = match.group(6);
    return route;
}

}  // namespace

RequestRoute parseRequestLine(const std::string& requestLine) {
    RegexMatch match;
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
    Address address;
    try {
        address = Address::resolve(host, port);
    } catch (const AddressException&) {
        return false;
    }
    return address.ip == Address::resolve(kListenAddress, port).ip || address.ip == htonl(INADDR_ANY);
}

RequestRoute routeRequest(const std::string& requestLine, uint16_t listenerPort) {
    RequestRoute route = parseRequestLine(requestLine);
    // Each turn drops the scheme and host from the line, so this ends.
    while ((route.form == RequestForm::kAbsolute || route.form == RequestForm::kPrefixed) &&
           targetsOwnListener(route.host, route.port, listenerPort)) {
        route = parseRequestLine(relayedRequestLine(route));
    }
    return route;
}

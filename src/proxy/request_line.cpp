#include "proxy/request_line.h"

#include <algorithm>
#include <vector>

#include "platform/conv.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/text_scan.h"

using text_scan::bracketedAddressAt;
using text_scan::colonPortAt;
using text_scan::isHttpVersion;
using text_scan::runBefore;
using text_scan::runEnd;

namespace {

// Five digits are enough for 65535; the 1 to 65535 range is checked in routeToTunnel.
constexpr size_t kMaxAuthorityPortDigits = 5;

// The space that ends a run of one or more bytes other than a space from
// `from`; npos when there is no such run.
size_t wordEnd(std::string_view line, size_t from) { return runBefore(line, from, text_scan::isNotSpace, " "); }

// "(:([0-9]+))?([^ ]*) (HTTP/[0-9.]+)$" from `at`: the port when digits follow
// a colon, then the path up to the first space and the version.
std::optional<UrlFormParts> matchUrlFormRest(std::string_view line, size_t at) {
    UrlFormParts parts;
    parts.port = colonPortAt(line, at);
    size_t pathStart = parts.port ? at + 1 + parts.port->size() : at;
    size_t pathEnd = line.find(' ', pathStart);
    // The path ends at the first space after it, so everything behind that space must read as the
    // version.
    if (pathEnd == std::string_view::npos || !isHttpVersion(line.substr(pathEnd + 1))) return std::nullopt;
    parts.path = line.substr(pathStart, pathEnd - pathStart);
    parts.version = line.substr(pathEnd + 1);
    return parts;
}

// The absolute or the prefixed form, by the text between the method's space
// and the host.
std::optional<UrlFormParts> matchUrlForm(std::string_view line, std::string_view scheme) {
    size_t methodEnd = wordEnd(line, 0);
    // The scheme must follow the single space after the method directly.
    if (methodEnd == std::string_view::npos || line.substr(methodEnd + 1, scheme.size()) != scheme) {
        return std::nullopt;
    }
    size_t hostStart = methodEnd + 1 + scheme.size();
    std::optional<UrlFormParts> parts;
    // If the rest of the line does not match after a bracketed literal, the line is scanned again
    // below as a plain host from the same start.
    if (std::optional<text_scan::BracketedAddress> literal = bracketedAddressAt(line, hostStart)) {
        parts = matchUrlFormRest(line, literal->end);
        if (parts) parts->address = literal->address;
    }
    if (!parts) {
        size_t hostEnd = runEnd(line, hostStart, [](char c) { return c != ' ' && c != ':' && c != '/'; });
        if (hostEnd == hostStart) return std::nullopt;
        parts = matchUrlFormRest(line, hostEnd);
        if (parts) parts->host = line.substr(hostStart, hostEnd - hostStart);
    }
    if (parts) parts->method = line.substr(0, methodEnd);
    return parts;
}

// ":" and one to five digits at `at`, up to the end of the authority.
std::optional<std::string_view> authorityPortAt(std::string_view authority, size_t at) {
    std::optional<std::string_view> port = colonPortAt(authority, at);
    // The digits must end the authority, so "h:443x" and a six-digit port are refused.
    if (!port || port->size() > kMaxAuthorityPortDigits || at + 1 + port->size() != authority.size()) {
        return std::nullopt;
    }
    return port;
}

bool isAuthorityHostByte(char c) {
    // Excluding ':' and '@' means "user@h:443" stops at '@', where no port follows, and fails.
    constexpr std::string_view kRefused = " :/[]@?#";
    return kRefused.find(c) == std::string_view::npos;
}

// A CONNECT line: the host and a port of 1 to 65535, else a bad authority.
RequestRoute routeToTunnel(const ConnectLineParts& line) {
    RequestRoute route;
    // The route starts as a bad authority and becomes kConnect only once the authority and port
    // pass. Method, target and version are set either way, so the caller can answer it.
    route.form = RequestForm::kBadAuthority;
    route.method = "CONNECT";
    route.target = line.authority;
    route.version = line.version;
    std::optional<AuthorityParts> authority = matchAuthority(line.authority);
    if (!authority) return route;
    uint32_t port = toUint32(std::string(authority->port));
    // A port of 0, or five digits above 65535 such as 99999, leaves the route a bad authority.
    if (port == 0 || port > 65535) return route;
    route.form = RequestForm::kConnect;
    // A bracketed literal's address wins over a host name.
    route.host = authority->address ? *authority->address : *authority->host;
    route.port = static_cast<uint16_t>(port);
    return route;
}

RequestRoute routeToHost(RequestForm form, const UrlFormParts& parts) {
    RequestRoute route;
    route.form = form;
    route.method = parts.method;
    route.host = parts.address ? *parts.address : *parts.host;
    // Without a port in the line the route keeps its default port; without a path, its default
    // path.
    if (parts.port) route.port = toUint16(std::string(*parts.port));
    if (!parts.path.empty()) route.path = parts.path;
    route.version = parts.version;
    return route;
}

}  // namespace

std::optional<ConnectLineParts> matchConnectLine(std::string_view line) {
    constexpr std::string_view kMethod = "CONNECT ";
    // The method is matched case-sensitively, followed by exactly one space.
    if (!line.starts_with(kMethod)) return std::nullopt;
    size_t authorityEnd = wordEnd(line, kMethod.size());
    if (authorityEnd == std::string_view::npos || !isHttpVersion(line.substr(authorityEnd + 1))) return std::nullopt;
    return ConnectLineParts{line.substr(kMethod.size(), authorityEnd - kMethod.size()), line.substr(authorityEnd + 1)};
}

std::optional<AuthorityParts> matchAuthority(std::string_view authority) {
    // When the bracketed form fails, the plain scan stops at once on the refused '[' and the
    // authority is rejected.
    if (std::optional<text_scan::BracketedAddress> literal = bracketedAddressAt(authority, 0)) {
        if (std::optional<std::string_view> port = authorityPortAt(authority, literal->end)) {
            return AuthorityParts{literal->address, std::nullopt, *port};
        }
    }
    size_t hostEnd = runEnd(authority, 0, isAuthorityHostByte);
    if (hostEnd == 0) return std::nullopt;
    std::optional<std::string_view> port = authorityPortAt(authority, hostEnd);
    if (!port) return std::nullopt;
    return AuthorityParts{std::nullopt, authority.substr(0, hostEnd), *port};
}

std::optional<UrlFormParts> matchAbsoluteForm(std::string_view line) { return matchUrlForm(line, "http://"); }

std::optional<UrlFormParts> matchPrefixedForm(std::string_view line) { return matchUrlForm(line, "/http://"); }

std::optional<LocalFormParts> matchLocalForm(std::string_view line) {
    // The local form is any three words separated by single spaces, the last of them a version.
    size_t methodEnd = wordEnd(line, 0);
    if (methodEnd == std::string_view::npos) return std::nullopt;
    size_t targetEnd = wordEnd(line, methodEnd + 1);
    if (targetEnd == std::string_view::npos || !isHttpVersion(line.substr(targetEnd + 1))) return std::nullopt;
    return LocalFormParts{line.substr(0, methodEnd), line.substr(methodEnd + 1, targetEnd - methodEnd - 1),
                          line.substr(targetEnd + 1)};
}

RequestRoute parseRequestLine(const std::string& requestLine) {
    // The forms are tried in this order: CONNECT, then absolute, then prefixed, then local.
    if (std::optional<ConnectLineParts> line = matchConnectLine(requestLine)) return routeToTunnel(*line);
    if (std::optional<UrlFormParts> parts = matchAbsoluteForm(requestLine)) {
        return routeToHost(RequestForm::kAbsolute, *parts);
    }
    if (std::optional<UrlFormParts> parts = matchPrefixedForm(requestLine)) {
        return routeToHost(RequestForm::kPrefixed, *parts);
    }
    // A line that matches no form gives a route with RequestRoute's default form.
    RequestRoute route;
    if (std::optional<LocalFormParts> parts = matchLocalForm(requestLine)) {
        route.form = RequestForm::kLocal;
        route.method = parts->method;
        route.target = parts->target;
        route.version = parts->version;
    }
    return route;
}

std::string relayedRequestLine(const RequestRoute& route) {
    return route.method + " " + route.path + " " + route.version;
}

bool targetsOwnListener(const std::string& host, uint16_t port, uint16_t listenerPort) {
    // Only the listener's own port can reach it, which spares the name resolution for every other
    // port.
    if (port != listenerPort) return false;
    std::vector<SocketAddress> addresses;
    try {
        addresses = resolveAll(host, port);
    } catch (const AddressException&) {
        // A host that cannot be resolved counts as not the proxy's own.
        return false;
    }
    // One resolved address that reaches the loopback listener is enough.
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
    // The form the client sent is kept, since unwrapping can change route.form.
    const RequestForm sentForm = route.form;
    std::vector<std::string> ownListenerHosts;
    // Each turn drops the scheme and host from the line, so this ends.
    while ((route.form == RequestForm::kAbsolute || route.form == RequestForm::kPrefixed) &&
           isOwnListener(route.host, route.port)) {
        // Hosts are recorded in the order they are unwrapped.
        ownListenerHosts.push_back(route.host);
        route = parseRequestLine(relayedRequestLine(route));
    }
    route.sentForm = sentForm;
    route.ownListenerHosts = std::move(ownListenerHosts);
    return route;
}

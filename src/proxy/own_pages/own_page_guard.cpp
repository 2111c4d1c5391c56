// The checks read each field as sent, byte by byte: no field is decoded or
// normalised beyond ASCII case, and anything not plainly one of the proxy's
// own names is refused.
#include "proxy/own_pages/own_page_guard.h"

#include <vector>

#include "http/header_fields.h"
#include "platform/net.h"
#include "proxy/request_line.h"

namespace {

constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kHttpScheme = "http://";

char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerCase(a[i]) != lowerCase(b[i])) return false;
    }
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLabelByte(char c) { return isDigit(c) || (lowerCase(c) >= 'a' && lowerCase(c) <= 'z') || c == '-'; }

// Dot-separated labels of letters, digits and hyphens, none of them empty.
bool isDnsName(std::string_view name) {
    if (name.empty()) return false;
    size_t labelLength = 0;
    for (char c : name) {
        if (c == '.') {
            if (labelLength == 0) return false;
            labelLength = 0;
        } else if (isLabelByte(c)) {
            ++labelLength;
        } else {
            return false;
        }
    }
    return labelLength > 0;
}

// "localhost" or a name under ".localhost", which resolvers keep on the
// loopback and DNS never answers for.
bool isLocalhostName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (!isDnsName(name) || name.size() < kLocalhost.size()) return false;
    std::string_view last = name.substr(name.size() - kLocalhost.size());
    if (!sameLetters(last, kLocalhost)) return false;
    return name.size() == kLocalhost.size() || name[name.size() - kLocalhost.size() - 1] == '.';
}

// One to five digits whose value is `port`.
bool isPort(std::string_view digits, uint16_t port) {
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t value = 0;
    for (char c : digits) {
        if (!isDigit(c)) return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value == port;
}

// host[:port], the host an IPv6 address in brackets or anything up to the
// first colon. `hasPort` tells whether a colon followed the host.
struct Authority {
    std::string_view host;
    bool hasPort = false;
    std::string_view port;
};

bool splitAuthority(std::string_view text, Authority& authority) {
    size_t hostEnd = text.find(':');
    if (!text.empty() && text.front() == '[') {
        hostEnd = text.find(']');
        if (hostEnd == std::string_view::npos) return false;
        ++hostEnd;
    }
    authority.host = text.substr(0, hostEnd);
    if (hostEnd >= text.size()) return true;
    if (text[hostEnd] != ':') return false;
    authority.hasPort = true;
    authority.port = text.substr(hostEnd + 1);
    return true;
}

// A host that the loop guard found naming the listener (as a route holds it,
// an IPv6 address without brackets) passes when it is one of the proxy's
// names or an address written in numbers, which no DNS answer can change.
bool isOwnUrlHost(const std::string& host) {
    std::string written = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return isOwnName(written) || isNumericAddress(host);
}

// A line sent in the local or prefixed form reached the proxy by the name in
// its Host; an absolute URL names its host itself, whatever the Host says.
// Each URL that the loop guard took names the proxy too.
OwnPageRefusal checkName(const HeaderFields& headers, const RequestRoute& route, uint16_t port) {
    if (route.sentForm != RequestForm::kAbsolute) {
        std::vector<std::string> hosts = headers.all("Host");
        if (hosts.size() > 1) return OwnPageRefusal::kSeveralHosts;
        if (hosts.size() == 1 && !hostNamesProxy(hosts.front(), port)) return OwnPageRefusal::kHostNotOurs;
    }
    for (const std::string& host : route.ownListenerHosts) {
        if (!isOwnUrlHost(host)) return OwnPageRefusal::kUrlNameNotOurs;
    }
    return OwnPageRefusal::kNone;
}

OwnPageRefusal checkFetchSite(const HeaderFields& headers) {
    std::vector<std::string> sites = headers.all("Sec-Fetch-Site");
    if (sites.empty()) return OwnPageRefusal::kNone;
    if (sites.size() == 1 && (sites.front() == "none" || sites.front() == "same-origin")) return OwnPageRefusal::kNone;
    return OwnPageRefusal::kOtherSiteFetch;
}

OwnPageRefusal checkOrigin(const HeaderFields& headers, uint16_t port) {
    std::vector<std::string> origins = headers.all("Origin");
    if (origins.empty()) return OwnPageRefusal::kNone;
    if (origins.size() == 1 && isOwnOrigin(origins.front(), port)) return OwnPageRefusal::kNone;
    return OwnPageRefusal::kForeignOrigin;
}

}  // namespace

const char* refusalReason(OwnPageRefusal refusal) {
    switch (refusal) {
        case OwnPageRefusal::kNone: break;
        case OwnPageRefusal::kHostNotOurs: return "its Host does not name this proxy";
        case OwnPageRefusal::kSeveralHosts: return "it has more than one Host line";
        case OwnPageRefusal::kUrlNameNotOurs: return "its URL names this proxy by a name that is not its own";
        case OwnPageRefusal::kOtherSiteFetch: return "a page of another site sent it (Sec-Fetch-Site)";
        case OwnPageRefusal::kForeignOrigin: return "a page of another site sent it (Origin)";
    }
    return "it is served";
}

bool isOwnName(std::string_view host) {
    return host == "127.0.0.1" || host == "[::1]" || isLocalhostName(host);
}

bool hostNamesProxy(std::string_view value, uint16_t port) {
    Authority authority;
    if (!splitAuthority(value, authority) || !isOwnName(authority.host)) return false;
    return !authority.hasPort || isPort(authority.port, port);
}

bool isOwnOrigin(std::string_view value, uint16_t port) {
    if (value.size() < kHttpScheme.size() || !sameLetters(value.substr(0, kHttpScheme.size()), kHttpScheme)) {
        return false;
    }
    Authority authority;
    if (!splitAuthority(value.substr(kHttpScheme.size()), authority) || !isOwnName(authority.host)) return false;
    return authority.hasPort ? isPort(authority.port, port) : port == 80;
}

bool isAddressedToProxy(const RequestRoute& route) {
    return route.form == RequestForm::kLocal || route.form == RequestForm::kPrefixed ||
           !route.ownListenerHosts.empty();
}

OwnPageRefusal checkOwnPageRequest(const HeaderFields& headers, const RequestRoute& route, uint16_t port) {
    OwnPageRefusal refusal = checkName(headers, route, port);
    if (refusal == OwnPageRefusal::kNone) refusal = checkFetchSite(headers);
    if (refusal == OwnPageRefusal::kNone) refusal = checkOrigin(headers, port);
    return refusal;
}

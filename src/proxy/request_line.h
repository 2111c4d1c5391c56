// Routing of a client's request by its request line alone: a CONNECT to
// host:port (a tunnel), the absolute form (an http URL), the prefixed form (a
// slash and an http URL) and the local form (any other target), with the loop
// guard that keeps the proxy from connecting to its own listener. A host may be
// an IPv6 address in brackets ("[::1]:8080"); the route holds it without them.
// Safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class RequestForm {
    kConnect,       // CONNECT host:port: a tunnel
    kBadAuthority,  // CONNECT with anything else than host:port
    kAbsolute,
    kPrefixed,
    kLocal,
    kInvalid
};

struct RequestRoute {
    RequestForm form = RequestForm::kInvalid;
    std::string method;
    std::string host;       // tunnel, absolute and prefixed forms; no brackets
    uint16_t port = 80;     // tunnel (1 to 65535), absolute and prefixed forms; 80 when none is given
    std::string path = "/"; // absolute and prefixed forms; "/" when none is given
    std::string target;     // local form; the authority as sent for CONNECT
    std::string version;
    // routeRequest: the form of the line as the client sent it, before the
    // loop guard, and the hosts of the URLs that named the proxy's own
    // listener, which the guard took off the line, in order (no brackets).
    RequestForm sentForm = RequestForm::kInvalid;
    std::vector<std::string> ownListenerHosts;
};

// The matchers of the forms, one per pattern that it stands for; each matches
// the whole line (both ends anchored) and gives parts of it. Every run of a
// byte class is taken whole, as a backtracking search tries it first: either
// the byte after it is one that the next part needs and the class refuses, so
// no shorter run could match, or (a URL form's host and port) the path would
// take what a shorter run left, up to the same space, so the whole run
// matches whenever a shorter one would.

// "^CONNECT ([^ ]+) (HTTP/[0-9.]+)$"
struct ConnectLineParts {
    std::string_view authority;
    std::string_view version;
};
std::optional<ConnectLineParts> matchConnectLine(std::string_view line);

// "^(?:\[([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)\]|([^ :/\[\]@?#]+)):([0-9]{1,5})$":
// host:port with one to five digits. Exactly one of `address` and `host` is set.
struct AuthorityParts {
    std::optional<std::string_view> address;  // an IPv6 address that came in brackets
    std::optional<std::string_view> host;
    std::string_view port;
};
std::optional<AuthorityParts> matchAuthority(std::string_view authority);

// The absolute form,
//   "^([^ ]+) http://(?:\[([0-9A-Fa-f.]*:[0-9A-Fa-f:.]*)\]|([^ :/]+))(:([0-9]+))?([^ ]*) (HTTP/[0-9.]+)$",
// and the prefixed form, the same with "/http://". Exactly one of `address`
// and `host` is set.
struct UrlFormParts {
    std::string_view method;
    std::optional<std::string_view> address;  // an IPv6 address that came in brackets
    std::optional<std::string_view> host;
    std::optional<std::string_view> port;     // one or more digits
    std::string_view path;                    // may be empty
    std::string_view version;
};
std::optional<UrlFormParts> matchAbsoluteForm(std::string_view line);
std::optional<UrlFormParts> matchPrefixedForm(std::string_view line);

// "^([^ ]+) ([^ ]+) (HTTP/[0-9.]+)$"
struct LocalFormParts {
    std::string_view method;
    std::string_view target;
    std::string_view version;
};
std::optional<LocalFormParts> matchLocalForm(std::string_view line);

// Matches the request line against the forms, in order: a line whose method is
// CONNECT is a tunnel or a bad authority, never another form. Raises
// ConvOverflowError when the port digits of a URL exceed 65535.
RequestRoute parseRequestLine(const std::string& requestLine);

// The request line sent upstream: method, path and version.
std::string relayedRequestLine(const RequestRoute& route);

// The address the proxy listens on.
constexpr char kListenAddress[] = "127.0.0.1";

// Whether host:port reaches the proxy's own listener, kListenAddress at
// `listenerPort`: that address in any form the resolver takes (127.1,
// ::ffff:127.0.0.1), any name with it among its addresses, or 0.0.0.0, which a
// connect takes for the local host. A name is looked up only when the port
// matches; a name that cannot be resolved is not ours.
bool targetsOwnListener(const std::string& host, uint16_t port, uint16_t listenerPort);

// parseRequestLine with the loop guard: an absolute or prefixed URL that names
// the proxy's own listener is routed as if its path had been sent straight to
// the proxy (a local target, or again a prefixed URL), for as long as the line
// keeps naming it; the route keeps the hosts it took in ownListenerHosts.
// Raises ConvOverflowError as parseRequestLine does.
RequestRoute routeRequest(const std::string& requestLine, uint16_t listenerPort);
// The same with the test for "names the proxy's own listener" given.
using OwnListenerTest = std::function<bool(const std::string& host, uint16_t port)>;
RequestRoute routeRequest(const std::string& requestLine, const OwnListenerTest& isOwnListener);

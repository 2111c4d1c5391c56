// Who may ask for the proxy's own pages: the rule that keeps web pages of other
// sites from acting through the proxy. A request addressed to the proxy itself
// (the local form, the prefixed form, and an absolute URL that the loop guard
// found naming the proxy's listener) is served only when the name it reaches
// the proxy by is one of the proxy's own names, which DNS cannot hand to
// another site, and when no page of another site sent it. The checks read the
// request's head alone and keep no state: safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class HeaderFields;
struct RequestRoute;

// Why a request addressed to the proxy itself is refused.
enum class OwnPageRefusal {
    kNone,               // served
    kHostNotOurs,        // its Host names no name of the proxy at its port (or is empty)
    kSeveralHosts,       // it has more than one Host line
    kUrlNameNotOurs,     // its URL reaches the listener through a name that is not the proxy's own
    kOtherSiteFetch,     // Sec-Fetch-Site says a page of another site (or of an unknown kind) sent it
    kForeignOrigin,      // its Origin is not the proxy's own, is "null", or is given twice
};

// The reason as a clause: "its Host does not name this proxy".
const char* refusalReason(OwnPageRefusal refusal);

// Whether `host` is one of the proxy's names, in any case: "127.0.0.1",
// "[::1]", "localhost" and names under ".localhost", the last two also with
// one trailing dot. An IPv6 address is written in brackets, as in a Host.
bool isOwnName(std::string_view host);

// Whether a Host value names the proxy listening at `port`: one of its names,
// alone or with a colon and `port` in 1 to 5 digits.
bool hostNamesProxy(std::string_view value, uint16_t port);

// Whether an Origin value is one of the proxy's own: "http://" (any case), one
// of its names and ":" `port` (no port stands for 80), nothing after it.
bool isOwnOrigin(std::string_view value, uint16_t port);

// Whether the request is addressed to the proxy itself rather than relayed
// for a host that its request line names.
bool isAddressedToProxy(const RequestRoute& route);

// The rule for a request addressed to the proxy at `port` (isAddressedToProxy),
// checked in this order: the names it reaches the proxy by (its Host, unless
// it was sent in the absolute form, whose URL names its host itself; and each
// URL that the loop guard found naming the listener, whose host may also be
// an address written in numbers), then Sec-Fetch-Site ("none" and
// "same-origin" alone pass), then Origin. A request without those fields
// passes.
OwnPageRefusal checkOwnPageRequest(const HeaderFields& headers, const RequestRoute& route, uint16_t port);

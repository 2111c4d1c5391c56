// Addresses, the resolver and its seam, and the socket errors' message: the
// part of net.h that both systems share, over the system's own socket headers
// (system_sockets.h, one per system).
#include "platform/net.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/errors.h"
#include "system_sockets.h"

static_assert(sizeof(sockaddr_in6) <= SocketAddress::kStorageBytes);
static_assert(sizeof(sockaddr_in) <= SocketAddress::kStorageBytes);

namespace {

// The resolver seam's table; empty when the seam is off. Guarded by resolverTableLock.
std::mutex resolverTableLock;
std::map<std::string, std::vector<std::string>> resolverTable;

bool sameAddress(const SocketAddress& a, const SocketAddress& b) {
    return a.length == b.length && std::memcmp(a.storage, b.storage, a.length) == 0;
}

void appendOnce(const SocketAddress& address, std::vector<SocketAddress>& out) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const SocketAddress& a) { return sameAddress(a, address); });
    if (!seen) out.push_back(address);
}

const sockaddr_in& asIpv4(const SocketAddress& address) {
    return *reinterpret_cast<const sockaddr_in*>(address.storage);
}

const sockaddr_in6& asIpv6(const SocketAddress& address) {
    return *reinterpret_cast<const sockaddr_in6*>(address.storage);
}

// A literal address in its usual form ("192.0.2.7", "2001:db8::7") is the one
// address getaddrinfo would give for it; reading it here spares getaddrinfo's
// own work on every relay to an address. False for any other host.
bool appendLiteral(const std::string& host, uint16_t port, std::vector<SocketAddress>& out) {
    SocketAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(address.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof *v6;
    } else {
        return false;
    }
    appendOnce(address, out);
    return true;
}

// Appends the addresses of `host` as getaddrinfo gives them; false when it
// gives none. `numericOnly` takes numeric addresses alone, without a lookup.
bool appendResolved(const std::string& host, uint16_t port, bool numericOnly, std::vector<SocketAddress>& out) {
    if (appendLiteral(host, port, out)) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
    addrinfo* result = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) return false;
    for (addrinfo* info = result; info != nullptr; info = info->ai_next) {
        if (info->ai_family != AF_INET && info->ai_family != AF_INET6) continue;
        if (info->ai_addrlen > SocketAddress::kStorageBytes) continue;
        SocketAddress address;
        std::memcpy(address.storage, info->ai_addr, info->ai_addrlen);
        address.length = static_cast<uint32_t>(info->ai_addrlen);
        appendOnce(address, out);
    }
    freeaddrinfo(result);
    return !out.empty();
}

// No name holds a NUL or a bracket ("[::1]" is an authority's form, which
// Windows' resolver would take).
bool isResolvable(const std::string& host) {
    constexpr std::string_view kNeverInAName("\0[]", 3);
    return !host.empty() && host.find_first_of(kNeverInAName) == std::string::npos;
}

// The seam's addresses for `host`; false when the seam does not know it.
bool appendFromTable(const std::string& host, uint16_t port, std::vector<SocketAddress>& out) {
    std::vector<std::string> numeric;
    {
        std::lock_guard<std::mutex> guard(resolverTableLock);
        auto found = resolverTable.find(host);
        if (found == resolverTable.end()) return false;
        numeric = found->second;
    }
    for (const std::string& text : numeric) appendResolved(text, port, true, out);
    return true;
}

}  // namespace

void throwSocketError(const std::string& call) {
    int code = lastSocketError();
    throw SocketException("Socket." + call + "() " + socketErrorText(code) + ".", code);
}

Address Address::resolve(const std::string& host, uint16_t port) {
    startSockets();
    Address address;
    address.port = port;
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
        address.ip = parsed.s_addr;
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (!isResolvable(host) ||
        getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        throw AddressException("Address.resolve() Unable to resolve host name: " + host);
    }
    address.ip = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return address;
}

std::string Address::toString() const {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = ip;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

IpFamily SocketAddress::family() const {
    return asIpv4(*this).sin_family == AF_INET6 ? IpFamily::kIpv6 : IpFamily::kIpv4;
}

uint16_t SocketAddress::port() const {
    if (family() == IpFamily::kIpv6) return ntohs(asIpv6(*this).sin6_port);
    return ntohs(asIpv4(*this).sin_port);
}

std::string SocketAddress::host() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == IpFamily::kIpv6) {
        inet_ntop(AF_INET6, &asIpv6(*this).sin6_addr, text, sizeof text);
    } else {
        inet_ntop(AF_INET, &asIpv4(*this).sin_addr, text, sizeof text);
    }
    return text;
}

std::string SocketAddress::toString() const { return formatHostPort(host(), port()); }

bool SocketAddress::reachesLoopbackListener(uint16_t listenerPort) const {
    if (port() != listenerPort) return false;
    uint32_t ip = 0;  // host byte order
    if (family() == IpFamily::kIpv4) {
        ip = ntohl(asIpv4(*this).sin_addr.s_addr);
    } else {
        const in6_addr& v6 = asIpv6(*this).sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
        std::memcpy(&ip, v6.s6_addr + 12, sizeof ip);
        ip = ntohl(ip);
    }
    return ip == INADDR_LOOPBACK || ip == INADDR_ANY;
}

std::string formatHostPort(const std::string& host, uint16_t port) {
    std::string text = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return text + ":" + std::to_string(port);
}

std::vector<SocketAddress> resolveAll(const std::string& host, uint16_t port) {
    startSockets();
    std::vector<SocketAddress> addresses;
    if (isResolvable(host) && !appendFromTable(host, port, addresses)) appendResolved(host, port, false, addresses);
    if (addresses.empty()) throw AddressException("Address.resolve() Unable to resolve host name: " + host);
    return addresses;
}

bool isNumericAddress(const std::string& host) {
    startSockets();
    std::vector<SocketAddress> addresses;
    return isResolvable(host) && appendResolved(host, 0, true, addresses);
}

namespace testing_seams {

void setResolverTable(const std::map<std::string, std::vector<std::string>>& table) {
    std::lock_guard<std::mutex> guard(resolverTableLock);
    resolverTable = table;
}

}  // namespace testing_seams

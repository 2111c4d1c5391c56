#include "tovix/socket.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>

#include "platform/clock.h"
#include "platform/errors.h"

std::unique_ptr<Socket> SocketEx::makeAcceptedSocket() { return std::make_unique<SocketEx>(); }

ssize_t SocketEx::send(const char* data, size_t size, int flags) {
    ssize_t result = Socket::send(data, size, flags);
    if (size > 0 && result <= 0) throw SocketException("SocketEx.send() error.", 0);
    return result;
}

ssize_t SocketEx::receive(char* buffer, size_t size, int flags) {
    ssize_t result = Socket::receive(buffer, size, flags);
    if (size > 0 && result == 0) throw ConnectionClosedException("SocketEx.receive() error.", 0);
    if (size > 0 && result < 0) throw SocketException("SocketEx.receive() error.", 0);
    return result;
}

TcpSocketEx::TcpSocketEx(int family) : SocketEx(family, SOCK_STREAM, IPPROTO_TCP) {}

TcpSocketEx::TcpSocketEx() : TcpSocketEx(AF_INET) {}

TcpSocketEx::TcpSocketEx(const Address& address) : TcpSocketEx(AF_INET) { connect(address); }

void setSocketTimeout(Socket& socket, int32_t milliseconds) {
    uint32_t value = milliseconds < 0 ? 0 : static_cast<uint32_t>(milliseconds);
    socket.setTimeOption(SOL_SOCKET, SO_RCVTIMEO, value);
    socket.setTimeOption(SOL_SOCKET, SO_SNDTIMEO, value);
}

namespace {

// Why one attempt failed, as the connect's error message says it.
std::string attemptFailure(int code, int32_t attemptMs) {
    if (code == ECONNREFUSED) return "refused";
    if (code == ETIMEDOUT) {
        return attemptMs % 1000 == 0 ? "timed out after " + std::to_string(attemptMs / 1000) + " s"
                                     : "timed out after " + std::to_string(attemptMs) + " ms";
    }
    std::string text = std::strerror(code);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

std::unique_ptr<TcpSocketEx> connectTcp(const std::string& host, uint16_t port, int32_t timeoutMs) {
    std::vector<SocketAddress> addresses = resolveAll(host, port);
    uint64_t deadline = monotonicMilliseconds() + static_cast<uint64_t>(std::max(timeoutMs, int32_t{0}));
    std::string failures;
    int lastCode = ETIMEDOUT;
    for (const SocketAddress& address : addresses) {
        if (!failures.empty()) failures += "; ";
        uint64_t now = monotonicMilliseconds();
        if (now >= deadline) {
            failures += "connect " + address.toString() + ": not tried, the time for the connect ran out";
            continue;
        }
        int32_t attemptMs = static_cast<int32_t>(std::min<uint64_t>(kConnectAttemptMs, deadline - now));
        auto socket = std::make_unique<TcpSocketEx>(address.family());
        int code = socket->tryConnect(address, attemptMs);
        if (code == 0) {
            setSocketTimeout(*socket, timeoutMs);
            return socket;
        }
        lastCode = code;
        failures += "connect " + address.toString() + ": " + attemptFailure(code, attemptMs);
    }
    throw SocketException(failures, lastCode);
}

/*
 * Adds result checks to the platform socket and builds outgoing TCP connections. SocketEx's send
 * and receive call the base operation, then turn a closed, failed or timed-out result into an
 * exception. connectTcp tries the resolved addresses under one deadline and collects every failure
 * into the message it throws.
 */
#include "tovix/socket.h"

#include <algorithm>
#include <cctype>

#include "platform/clock.h"
#include "platform/errors.h"

std::unique_ptr<Socket> SocketEx::makeAcceptedSocket() { return std::make_unique<SocketEx>(); }

std::ptrdiff_t SocketEx::send(const char* data, size_t size) {
    std::ptrdiff_t result = Socket::send(data, size);
    // A zero-size call is not checked, because its result of 0 says nothing about the connection.
    if (size > 0) checkSent(result);
    return result;
}

std::ptrdiff_t SocketEx::receive(char* buffer, size_t size) {
    std::ptrdiff_t result = Socket::receive(buffer, size);
    if (size > 0) checkReceived(result);
    return result;
}

void SocketEx::checkReceived(std::ptrdiff_t result) {
    if (result == 0) throw ConnectionClosedException("SocketEx.receive() error.", 0);
    if (result < 0) throw SocketException("SocketEx.receive() error.", 0);
}

void SocketEx::checkSent(std::ptrdiff_t result) {
    if (result <= 0) throw SocketException("SocketEx.send() error.", 0);
}

TcpSocketEx::TcpSocketEx(IpFamily family) : SocketEx(family) {}

TcpSocketEx::TcpSocketEx() : TcpSocketEx(IpFamily::kIpv4) {}

TcpSocketEx::TcpSocketEx(const Address& address) : TcpSocketEx(IpFamily::kIpv4) { connect(address); }

void setSocketTimeout(Socket& socket, int32_t milliseconds) {
    uint32_t value = milliseconds < 0 ? 0 : static_cast<uint32_t>(milliseconds);
    socket.setReceiveTimeout(value);
    socket.setSendTimeout(value);
}

namespace {

// Why one attempt failed, as the connect's error message says it.
std::string attemptFailure(int code, int32_t attemptMs) {
    SocketFailure failure = classifySocketError(code);
    if (failure == SocketFailure::kRefused) return "refused";
    if (failure == SocketFailure::kTimedOut) {
        // The whole-second form is used only when exact: 10000 ms reads "timed out after 10 s",
        // 2500 ms reads "timed out after 2500 ms".
        return attemptMs % 1000 == 0 ? "timed out after " + std::to_string(attemptMs / 1000) + " s"
                                     : "timed out after " + std::to_string(attemptMs) + " ms";
    }
    std::string text = socketErrorText(code);
    // Only the first letter of the OS text is lower-cased, so it reads on from "connect address:
    // ".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

std::unique_ptr<TcpSocketEx> connectTcp(const std::string& host, uint16_t port, int32_t timeoutMs) {
    std::vector<SocketAddress> addresses = resolveAll(host, port);
    // A negative timeoutMs counts as 0, so the deadline has already passed and every address is
    // reported as not tried.
    uint64_t deadline = monotonicMilliseconds() + static_cast<uint64_t>(std::max(timeoutMs, int32_t{0}));
    std::string failures;
    // If no connect is attempted, the time-out code is what goes into the SocketException.
    int lastCode = kTimedOutSocketError;
    for (const SocketAddress& address : addresses) {
        if (!failures.empty()) failures += "; ";
        uint64_t now = monotonicMilliseconds();
        if (now >= deadline) {
            failures += "connect " + address.toString() + ": not tried, the time for the connect ran out";
            continue;
        }
        // Each attempt gets the smaller of 10 s and the time left. With timeoutMs 25000 and three
        // addresses that all time out, they get 10000, 10000 and about 5000 ms.
        int32_t attemptMs = static_cast<int32_t>(std::min<uint64_t>(kConnectAttemptMs, deadline - now));
        auto socket = std::make_unique<TcpSocketEx>(address.family());
        int code = socket->tryConnect(address, attemptMs);
        if (code == 0) {
            // Later sends and receives are bounded by the full timeoutMs, not by this attempt's
            // share.
            setSocketTimeout(*socket, timeoutMs);
            return socket;
        }
        lastCode = code;
        failures += "connect " + address.toString() + ": " + attemptFailure(code, attemptMs);
    }
    throw SocketException(failures, lastCode);
}

// The program's only sockets. SocketEx checks every receive and send: a result
// of 0 or less for a non-empty buffer (peer closed, failure, time-out) raises
// SocketException "SocketEx.receive() error." / "SocketEx.send() error." with
// the code 0 (ConnectionClosedException, a SocketException, for the peer's
// orderly close). Connections accepted on a SocketEx listener are SocketEx too.
// connectTcp is the one way out of the program: every outgoing connection
// resolves its host to IPv4 and IPv6 addresses and tries them in turn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/net.h"

class SocketEx : public Socket {
public:
    SocketEx() = default;
    explicit SocketEx(IpFamily family) : Socket(family) {}

    std::unique_ptr<Socket> makeAcceptedSocket() override;
    std::ptrdiff_t send(const char* data, size_t size) override;
    std::ptrdiff_t receive(char* buffer, size_t size) override;
    void checkReceived(std::ptrdiff_t result) override;
    void checkSent(std::ptrdiff_t result) override;
};

class TcpSocketEx : public SocketEx {
public:
    explicit TcpSocketEx(IpFamily family);
    TcpSocketEx();
    // Creates a TCP socket and connects it to `address` (blocking); raises
    // SocketException with the OS error when either step fails.
    explicit TcpSocketEx(const Address& address);
};

// Sets the receive time-out, then the send time-out, to `milliseconds`.
void setSocketTimeout(Socket& socket, int32_t milliseconds);

// The longest wait for one address of a connect.
constexpr int32_t kConnectAttemptMs = 10000;

// Connects to `host` (a name or a numeric address without brackets) at `port`:
// tries each address of the name in the resolver's order until one connects,
// each attempt bounded to kConnectAttemptMs and all of them to `timeoutMs`,
// then sets the connection's receive and send time-outs to `timeoutMs`.
// Raises AddressException when the name cannot be resolved, and
// SocketException with the OS error of the last attempt when no address
// connects; its message names each address and why it failed ("connect
// 192.0.2.7:80: timed out after 10 s; connect [2001:db8::7]:80: refused").
std::unique_ptr<TcpSocketEx> connectTcp(const std::string& host, uint16_t port, int32_t timeoutMs);

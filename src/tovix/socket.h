// The program's only sockets. SocketEx checks every receive and send: a result
// of 0 or less for a non-empty buffer (peer closed, failure, time-out) raises
// SocketException "SocketEx.receive() error." / "SocketEx.send() error." with
// the code 0 (ConnectionClosedException, a SocketException, for the peer's
// orderly close). Connections accepted on a SocketEx listener are SocketEx too.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/net.h"

class SocketEx : public Socket {
public:
    SocketEx() = default;
    SocketEx(int family, int type, int protocol = 0) : Socket(family, type, protocol) {}

    std::unique_ptr<Socket> makeAcceptedSocket() override;
    ssize_t send(const char* data, size_t size, int flags) override;
    ssize_t send(const char* data, size_t size) override { return send(data, size, 0); }
    ssize_t receive(char* buffer, size_t size, int flags) override;
    ssize_t receive(char* buffer, size_t size) override { return receive(buffer, size, 0); }
};

class TcpSocketEx : public SocketEx {
public:
    explicit TcpSocketEx(int family);
    TcpSocketEx();
    // Creates a TCP socket and connects it to `address` (blocking); raises
    // SocketException with the OS error when either step fails.
    explicit TcpSocketEx(const Address& address);
};

// Sets the receive time-out, then the send time-out, to `milliseconds`.
void setSocketTimeout(Socket& socket, int32_t milliseconds);

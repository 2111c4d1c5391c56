#include "tovix/socket.h"

#include <netinet/in.h>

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

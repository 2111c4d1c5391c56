// The platform's error types. Every error of the program is an exception that
// carries a message; a catch of a base type also catches the types derived from
// it. The program's own types (HttpException, AbortException, StreamExceptionEx)
// derive from Exception and live with the modules that raise them.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Base of the conversion errors.
class Error : public Exception {
public:
    using Exception::Exception;
};

// Errors of the byte-stream facility.
class StreamException : public Exception {
public:
    using Exception::Exception;
};

// An exact read that the stream cannot satisfy.
class ReadException : public StreamException {
public:
    using StreamException::StreamException;
};

// An exact write that cannot be completed.
class WriteException : public StreamException {
public:
    using StreamException::StreamException;
};

// Socket failures. `code` is the OS error number for failed system calls and 0
// for the checked receive and send of SocketEx.
class SocketException : public Exception {
public:
    SocketException(std::string message, int32_t code) : Exception(std::move(message)), code(code) {}
    int32_t code;
};

// A receive that found the peer's orderly close: the same message and code as
// any other failed receive, for the readers that must tell the end of a body
// read to the close from a reset or a time-out.
class ConnectionClosedException : public SocketException {
public:
    using SocketException::SocketException;
};

class SocketAcceptException : public SocketException {
public:
    using SocketException::SocketException;
};

// A host name that cannot be resolved.
class AddressException : public Exception {
public:
    using Exception::Exception;
};

// Inflation failures; `code` is the inflater's own result code.
class ZlibException : public Exception {
public:
    ZlibException(std::string message, int code) : Exception(std::move(message)), code(code) {}
    int code;
};

// A budget of memory that cannot give what the next step of a reader needs.
class MemoryBudgetException : public Exception {
public:
    using Exception::Exception;
};

// Decimal conversion of an empty text or of a text with a byte other than 0 to 9.
class ConvError : public Error {
public:
    using Error::Error;
};

// Decimal conversion of a value too large for the target width.
class ConvOverflowError : public Error {
public:
    using Error::Error;
};

// The thread facility refused an operation (a thread waiting for its own end).
class ThreadError : public Error {
public:
    using Error::Error;
};

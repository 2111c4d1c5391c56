// The program's own exception types that the stream library and the proxy
// raise besides the platform's (platform/errors.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"

// The stream receiver must give up for good.
class AbortException : public Exception {
public:
    using Exception::Exception;
};

// A protocol or data error of the stream receiver, the container reader or the
// PCP exchanges. Every thrower passes 0 except the receive thread's backlog
// skipping, which marks its re-thrown errors with kBacklogCode.
class StreamExceptionEx : public Exception {
public:
    explicit StreamExceptionEx(std::string message, int32_t code = 0)
        : Exception(std::move(message)), code(code) {}
    int32_t code;
};

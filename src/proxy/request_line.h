// Routing of a client's request by its request line alone: the absolute form
// (an http URL), the prefixed form (a slash and an http URL) and the local form
// (any other target). Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

enum class RequestForm { kAbsolute, kPrefixed, kLocal, kInvalid };

struct RequestRoute {
    RequestForm form = RequestForm::kInvalid;
    std::string method;
    std::string host;       // absolute and prefixed forms
    uint16_t port = 80;     // absolute and prefixed forms; 80 when none is given
    std::string path = "/"; // absolute and prefixed forms; "/" when none is given
    std::string target;     // local form
    std::string version;
};

// Matches the request line against the three forms, in order. Raises
// ConvOverflowError when the port digits exceed 65535.
RequestRoute parseRequestLine(const std::string& requestLine);

// The request line sent upstream: method, path and version.
std::string relayedRequestLine(const RequestRoute& route);

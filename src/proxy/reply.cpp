/*
 * Builds the proxy's own HTTP answers. replyHead writes a head with "Connection: close", the
 * content type, the Content-Length and any extra fields. replyOk and replyError put a body behind
 * that head. replyOk sends it through writeHeadAndBody, which joins head and body only for small
 * bodies. replyErrorIfStillThere wraps replyError and drops any Exception from the write.
 */
#include "proxy/reply.h"

#include "platform/errors.h"
#include "platform/stream.h"

namespace {

// Extra fields follow Content-Length in the given order and are not checked for duplicates. With
// length 3 the head ends "Content-Length: 3\r\n\r\n".
std::string replyHead(const std::string& statusLine, const char* contentType, size_t length,
                      const HeaderFields& moreFields = {}) {
    std::string head = statusLine + "\r\nConnection: close\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    for (const HeaderField& field : moreFields) head += field.name + ": " + field.value + "\r\n";
    return head + "\r\n";
}

}  // namespace

void writeHeadAndBody(Stream& to, std::string head, const std::string& body) {
    // A body of exactly kOneWriteBodyBytes still goes out in the one joined write.
    if (body.size() > kOneWriteBodyBytes) {
        to.write(head);
        to.write(body);
        return;
    }
    head += body;
    to.write(head);
}

void replyOk(Stream& stream, const char* contentType, const std::string& body, bool headOnly,
             const HeaderFields& moreFields) {
    std::string head = replyHead("HTTP/1.1 200 OK", contentType, body.size(), moreFields);
    // The head keeps Content-Length at body.size(), so a HEAD client sees the length the body
    // would have.
    if (headOnly) {
        stream.write(head);
    } else {
        writeHeadAndBody(stream, std::move(head), body);
    }
}

void replyError(Stream& stream, int status, const std::string& cause) {
    std::string body = cause + "\n";
    std::string statusLine = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status);
    // Error bodies are one short line, so head and body always go out in a single write here.
    stream.write(replyHead(statusLine, kTextUtf8, body.size()) + body);
}

void replyErrorIfStillThere(Stream& stream, int status, const std::string& cause) {
    try {
        replyError(stream, status, cause);
    } catch (const Exception&) {
    }
}

std::string cannotReachCause(const std::string& target, const std::string& why) {
    return "Cannot reach " + target + ": " + why;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
    }
    // Any status not listed gets the phrase "Error".
    return "Error";
}

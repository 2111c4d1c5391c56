/*
 * Reads one HTTP request per connection the way an origin server would: the head up to the empty
 * line, then a body framed by chunked encoding or Content-Length, all appended to one string so
 * the recorded request is exactly what arrived. EchoOrigin::serve runs on each connection thread
 * of its Server, asks the optional head hook whether to read the body, records the request under
 * the mutex and wakes waiters, then sends what the answer function builds. requests and
 * waitForRequests read that shared list under the same mutex.
 */
#include "support/echo_origin.h"

#include <chrono>
#include <strings.h>

namespace fake {

namespace {

// The value of the field `name` (any case) in `head`, or "" when absent.
std::string fieldValue(const std::string& head, const std::string& name) {
    // Only positions right after a CRLF are tested, so the request line never matches; the name
    // must start a line, any case, with the colon directly after it.
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (head.size() >= at + name.size() + 1 && strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
            head[at + name.size()] == ':') {
            // Leading spaces are skipped and the value runs to the next CRLF: "Content-Length:
            // 12\r\n" gives "12".
            size_t start = head.find_first_not_of(' ', at + name.size() + 1);
            return head.substr(start, head.find("\r\n", start) - start);
        }
    }
    return "";
}

bool readChunkedBody(Connection& connection, std::string* out) {
    for (;;) {
        std::string line;
        if (!connection.readUntil("\r\n", &line)) return false;
        *out += line;
        // The size line is read as hex up to the CRLF or any extension, so "1a\r\n" gives 26.
        size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) break;
        std::string data;
        // The 2 extra bytes take the CRLF that ends each chunk's data.
        if (!connection.readExact(size + 2, &data)) return false;
        *out += data;
    }
    for (;;) {  // trailers up to the empty line
        std::string line;
        if (!connection.readUntil("\r\n", &line)) return false;
        *out += line;
        if (line == "\r\n") return true;
    }
}

}  // namespace

bool readHead(Connection& connection, std::string* head) { return connection.readUntil("\r\n\r\n", head); }

bool readFramedBody(Connection& connection, const std::string& head, std::string* out) {
    if (fieldValue(head, "Transfer-Encoding").find("chunked") != std::string::npos) {
        return readChunkedBody(connection, out);
    }
    std::string length = fieldValue(head, "Content-Length");
    // With neither framing field there is no body, and that counts as success.
    if (length.empty()) return true;
    std::string body;
    bool whole = connection.readExact(std::stoul(length), &body);
    *out += body;
    return whole;
}

EchoOrigin::EchoOrigin(Answer answer, HeadHook onHead)
    : answer_(std::move(answer)), onHead_(std::move(onHead)), server_([this](Connection& c) { serve(c); }) {}

void EchoOrigin::serve(Connection& connection) {
    std::string request;
    if (!readHead(connection, &request)) return;
    // Without a hook the body is always read.
    bool readBody = onHead_ ? onHead_(connection, request) : true;
    if (readBody) readFramedBody(connection, request, &request);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
        changed_.notify_all();
    }
    // The request is recorded before the answer goes out, so a client holding the answer already
    // finds it in requests().
    connection.send(answer_(request));
}

std::vector<std::string> EchoOrigin::requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bool EchoOrigin::waitForRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before any wait, so enough requests already recorded return true at
    // once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= count; });
}

std::string EchoOrigin::echo(const std::string& request) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) + "\r\n\r\n" + request;
}

}  // namespace fake

/*
 * Each connection runs serve on the Server's thread. It reads the head up to the blank line, then
 * exactly the body that Content-Length declares, and records both under mutex_. It then wakes
 * waitForRequests through changed_. While held_ is set, the handler waits on that same condition
 * variable, for at most ten seconds, before it sends answer_. The destructor releases the answers
 * before it stops the server, so no handler is left waiting.
 */
#include "support/origin_server.h"

#include <chrono>

namespace fake {

namespace {

// The value of "Content-Length" in a head, or 0 when it has none.
size_t declaredLength(const std::string& head) {
    const std::string field = "\r\nContent-Length: ";
    size_t at = head.find(field);
    if (at == std::string::npos) return 0;
    // std::stoul reads the digits and stops at the CR that ends the field. A field written in
    // another letter case is not found, and then no body is read.
    return std::stoul(head.substr(at + field.size()));
}

}  // namespace

OriginServer::OriginServer(std::string answer)
    : answer_(std::move(answer)), server_([this](Connection& connection) { serve(connection); }) {}

OriginServer::~OriginServer() {
    releaseAnswers();
    server_.stop();
}

void OriginServer::serve(Connection& connection) {
    std::string request;
    if (!connection.readUntil("\r\n\r\n", &request)) return;
    std::string body;
    connection.readExact(declaredLength(request), &body);
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(request + body);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
    lock.unlock();
    connection.send(answer_);
}

std::vector<std::string> OriginServer::requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bool OriginServer::waitForRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= count; });
}

void OriginServer::holdAnswers() {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = true;
}

void OriginServer::releaseAnswers() {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = false;
    changed_.notify_all();
}

}  // namespace fake

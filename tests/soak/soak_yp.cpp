/*
 * Serves a fake YP over HTTP/1.0 whose answer depends only on the form of the request path. The
 * fake::Server calls serve on each connection. serve reads the head, takes the target between the
 * first two spaces and routes it by prefix. Group paths are recorded in groupsServed_ and repeats
 * go to problems_, both under mutex_; the counters are atomics that can be read without the lock.
 * The 64 MiB body is built once in a function-local static, which the constructor fills before any
 * connection is served.
 */
#include "soak/soak_yp.h"

#include <chrono>
#include <thread>

namespace soak {

namespace {

// Used both as the read timeout and as the send timeout of every connection.
constexpr int kPatienceMs = 65000;
// Problems past the fiftieth are still counted by problemCount_ but their text is dropped.
constexpr size_t kMaxProblemsKept = 50;
// Past the proxy's cap on a downloaded list.
constexpr size_t kHugeSize = 64 * 1024 * 1024 + 4096;
// Each group download is held open this long before answering, so that copies sent together arrive
// while it is still running.
constexpr int kGroupPauseMs = 400;
// The endless answer stops after this many bytes of header lines even if the client keeps reading.
constexpr size_t kMostEndlessBytes = 16 * 1024 * 1024;

// A complete answer whose Content-Length always equals the body's size, so the body can be read
// exactly.
std::string answer(const std::string& statusLine, const std::string& body) {
    return statusLine + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// The line is appended until the text reaches kHugeSize, so the body ends between kHugeSize and
// one line past it; the reserve covers that overshoot.
const std::string& hugeBody() {
    static const std::string body = [] {
        const std::string line = "huge<>0123456789ABCDEF0123456789ABCDEF<>198.51.100.1:7144<><>talk<>a list too long\n";
        std::string text;
        text.reserve(kHugeSize + line.size());
        while (text.size() < kHugeSize) text += line;
        return text;
    }();
    return body;
}

// The number after `prefix` in `path`, or -1.
long numberAfter(const std::string& path, const std::string& prefix) {
    // rfind at position 0 is a starts-with test. For "/slow/300/good/1/index.txt" and "/slow/" the
    // result is 300; an empty number, as in "/slow//", gives -1.
    if (path.rfind(prefix, 0) != 0) return -1;
    size_t end = path.find('/', prefix.size());
    if (end == std::string::npos || end == prefix.size()) return -1;
    return std::stol(path.substr(prefix.size(), end - prefix.size()));
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

SoakYp::SoakYp(std::string list)
    : list_(std::move(list)), server_([this](fake::Connection& connection) { serve(connection); }) {
    // Builds the huge body now, so that the first /huge/ request does not pay for building 64 MiB.
    hugeBody();
}

// Stopping in the destructor body ends the handlers before any member they use is destroyed.
SoakYp::~SoakYp() { server_.stop(); }

std::string SoakYp::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
}

std::vector<std::string> SoakYp::problems() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return problems_;
}

void SoakYp::problem(const std::string& text) {
    // Counted before the cap check, so problemCount() can exceed the size of problems().
    problemCount_.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    if (problems_.size() < kMaxProblemsKept) problems_.push_back(text);
}

void SoakYp::serve(fake::Connection& connection) {
    connection.setTimeoutMs(kPatienceMs);
    fake::setSendTimeout(connection.socket(), kPatienceMs);
    std::string head;
    // A client that closes or times out before a complete head gets no answer.
    if (!connection.readUntil("\r\n\r\n", &head)) return;
    size_t from = head.find(' ') + 1;
    const std::string path = head.substr(from, head.find(' ', from) - from);
    const std::string ok = "HTTP/1.0 200 OK";
    // Both slow forms share this branch; "/gone/" anywhere in the path turns the list into a 404.
    if (long ms = numberAfter(path, "/slow/"); ms >= 0) {
        sleepMs(ms);
        bool gone = path.find("/gone/") != std::string::npos;
        connection.send(gone ? answer("HTTP/1.0 404 Not Found", "<html>Not Found</html>") : answer(ok, list_));
    } else if (path.rfind("/group/", 0) == 0) {
        groupDownloads_.fetch_add(1);
        bool again;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // insert reports false for a path already served, and paths are kept for the object's
            // life, so any later download of the same group URL counts as a repeat.
            again = !groupsServed_.insert(path).second;
        }
        if (again) problem("YP: a second download of " + path + " (requests in flight together must share one)");
        // The pause applies to repeats as well, so a repeat is answered like the first download.
        sleepMs(kGroupPauseMs);
        bool gone = path.find("/gone/") != std::string::npos;
        connection.send(gone ? answer("HTTP/1.0 404 Not Found", "<html>Not Found</html>") : answer(ok, list_));
    } else if (numberAfter(path, "/good/") >= 0) {
        connection.send(answer(ok, list_));
    } else if (path.rfind("/huge/", 0) == 0) {
        // Only the declared form sends Content-Length; otherwise the body ends at the close.
        bool declared = path == "/huge/declared/index.txt";
        std::string lengthLine = declared ? "Content-Length: " + std::to_string(hugeBody().size()) + "\r\n" : "";
        if (connection.send(ok + "\r\nContent-Type: text/plain\r\n" + lengthLine + "\r\n")) connection.send(hugeBody());
    } else if (path == "/endless/index.txt") {
        std::string block;
        // Builds about 64 KiB of distinct header lines, "X-Endless-0: more", "X-Endless-1: more"
        // and so on.
        for (int n = 0; block.size() < 64 * 1024; ++n) block += "X-Endless-" + std::to_string(n) + ": more\r\n";
        // A status line followed by header lines and no blank line, so the head never ends.
        if (!connection.send(ok + "\r\n")) return;
        // Keeps sending the same block until 16 MiB have gone out or a send fails.
        for (size_t sent = 0; sent < kMostEndlessBytes && connection.send(block); sent += block.size()) {
        }
    } else {
        // Every other path, /gone/<n>/ included, gets a 404 with a short body.
        connection.send(answer("HTTP/1.0 404 Not Found", "<html>Not Found</html>"));
    }
}

}  // namespace soak

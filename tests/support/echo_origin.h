// A fake origin web server for the HTTP/1.1 relay tests. It reads each
// request whole by its own framing (a Content-Length body, a chunked body with
// its trailers, or none), records its exact bytes, and answers with what the
// test's answer function makes of them; by default a 200 whose body is the
// request as received. The answer function may also talk on the connection
// itself (a "100 Continue" first, an answer before the body).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace fake {

// Reads a request head (through the empty line) into `head`; false at close
// or time-out.
bool readHead(Connection& connection, std::string* head);
// Reads the body that `head` frames and appends its exact bytes to `out`.
bool readFramedBody(Connection& connection, const std::string& head, std::string* out);

class EchoOrigin {
public:
    // Called with the connection once the head has arrived; returns false when
    // the body is not to be read (an early answer), true to read it. Then
    // `answer` makes the answer from the whole request.
    using HeadHook = std::function<bool(Connection&, const std::string& head)>;
    using Answer = std::function<std::string(const std::string& request)>;

    explicit EchoOrigin(Answer answer = echo, HeadHook onHead = nullptr);
    ~EchoOrigin() { server_.stop(); }

    uint16_t port() const { return server_.port(); }
    // Every request received so far, exact bytes, in arrival order.
    std::vector<std::string> requests();
    bool waitForRequests(size_t count, int timeoutMs = 5000);

    // A 200 with the request as its body.
    static std::string echo(const std::string& request);

private:
    void serve(Connection& connection);

    Answer answer_;
    HeadHook onHead_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    Server server_;  // last: its handlers use the members above
};

}  // namespace fake

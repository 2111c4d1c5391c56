// A fake origin web server for relay tests. It records the exact bytes of each
// request it receives (the head, and a body of the declared Content-Length),
// then sends a scripted answer and closes the connection. Answers can be held
// back until the test releases them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace fake {

class OriginServer {
public:
    explicit OriginServer(std::string answer);
    ~OriginServer();

    uint16_t port() const { return server_.port(); }
    // Every request received so far, in arrival order.
    std::vector<std::string> requests();
    // Waits until `count` requests have arrived; false after `timeoutMs`.
    bool waitForRequests(size_t count, int timeoutMs = 5000);
    // While held, a received request is recorded but not answered.
    void holdAnswers();
    void releaseAnswers();

private:
    void serve(Connection& connection);

    std::string answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    bool held_ = false;
    Server server_;  // last: its handlers use the members above
};

}  // namespace fake

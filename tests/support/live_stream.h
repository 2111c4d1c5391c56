// The stream side of a fake local PeerCast server whose bytes arrive while it
// runs: frames pushed by a test or the demo go out at once to every stream
// connection whose request has come in, the way a real server relays a live
// channel. Handlers run on the fake server's threads; push() and stop() may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/fake_stream.h"

namespace fake {

class LiveStream {
public:
    // Every connection gets `head` after its request, then the pieces pushed
    // from then on. A connection ends when the client leaves, at stop(), or
    // after `limit`, so that a forgotten stream cannot hang a run.
    explicit LiveStream(std::string head = streamOkHead(),
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Serves one connection; a dispatcher may already have read its first bytes.
    void serve(Connection& connection);
    // Sends `bytes` to every connection being served.
    void push(std::string bytes);
    // Ends every connection, now and later.
    void stop();

    // The request bytes of each connection, in order of arrival.
    std::vector<std::string> requests() const { return requests_.all(); }
    // Waits until `count` connections have sent their request.
    bool waitForRequests(int count, int timeoutMs = 5000) const { return requests_.waitFor(count, timeoutMs); }

private:
    const std::string head_;
    const std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> pieces_;
    RequestLog requests_;
    bool stopped_ = false;
};

}  // namespace fake

// The soak's origin web server, on 127.0.0.1 and on [::1]. Each request names
// its case in the path ("/r/<id>"); the origin checks that the proxy sent
// exactly the request bytes that the case calls for (a prefix of them when the
// client broke off), then answers as the case says: at once or after a pause,
// with "100 Continue" first or early for an Expect, faults included. Problems
// go to a list that the soak reports as wrong answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "soak/relay_case.h"
#include "support/fake_server.h"

namespace soak {

class SoakOrigin {
public:
    SoakOrigin();
    ~SoakOrigin();

    uint16_t port() const { return server_.port(); }
    // The port on [::1]; 0 when the machine has no IPv6 loopback.
    uint16_t port6() const { return server6_.port(); }
    // Registers a case before its request is sent.
    void add(const RelayCase& relayCase);
    // Drops a case that can no longer reach the origin.
    void forget(uint64_t id);
    int problemCount() const { return problemCount_.load(); }
    std::vector<std::string> problems() const;
    int requestsServed() const { return served_.load(); }
    int requestsServedOverIpv6() const { return servedOverIpv6_.load(); }

private:
    void serve(fake::Connection& connection, bool overIpv6);
    // Takes the case that `request` names out of the list; false when none.
    bool takeCase(const std::string& request, RelayCase* relayCase);
    void answer(fake::Connection& connection, const RelayCase& relayCase);
    void problem(const std::string& text);

    mutable std::mutex mutex_;
    std::map<uint64_t, RelayCase> cases_;
    std::vector<std::string> problems_;
    std::atomic<int> problemCount_{0};
    std::atomic<int> served_{0};
    std::atomic<int> servedOverIpv6_{0};
    // Last: their handlers use the members above.
    fake::Server server_;
    fake::Server server6_;  // the same origin on ::1
};

// Where two byte strings first differ, with a few bytes of each around it.
std::string describeDifference(const std::string& expected, const std::string& got);

}  // namespace soak

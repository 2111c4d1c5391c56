// One client connection of the soak: connect to the proxy, maybe stay silent
// a while, send the bytes (at once, dripped, or header lines without end),
// maybe wait for the proxy's first head before sending the rest, end as the
// exchange says (read to the end, half-close, close, reset) and return what
// arrived. An exchange with copies opens that many connections at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soak/traffic.h"

namespace soak {

struct ClientResult {
    bool connected = false;
    bool timedOut = false;  // the proxy stopped sending without closing
    std::string received;
};

// `patienceMs` bounds each wait for the next bytes. One result per copy.
std::vector<ClientResult> runExchange(uint16_t proxyPort, const Exchange& exchange, int patienceMs);

}  // namespace soak

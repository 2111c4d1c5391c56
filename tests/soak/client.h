// One client connection of the soak: connect to the proxy, send the bytes,
// end as the exchange says (read to the end, half-close, close, reset) and
// return what arrived.
#pragma once

#include <cstdint>
#include <string>

#include "soak/traffic.h"

namespace soak {

struct ClientResult {
    bool connected = false;
    bool timedOut = false;  // the proxy stopped sending without closing
    std::string received;
};

// `patienceMs` bounds each wait for the next bytes.
ClientResult runExchange(uint16_t proxyPort, const Exchange& exchange, int patienceMs);

}  // namespace soak

// The proxy's one shared record `global`: the stop flag, the
// command-line values and the YP index cache. Created during static
// initialisation; lives until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tovix/socket.h"
#include "tovix/tovix.h"
#include "tovix/tovixtools.h"

// What the raw data channel lookup made of a downloaded list: done once per
// list, however often the list is served.
struct RawEntryLookup {
    bool done = false;
    bool found = false;
    IndexEntry entry;
    std::exception_ptr error;  // the lookup's failure, raised again on every use
};

// Where the last answer for an index came from (shown on the status page).
enum class IndexSource { kNone, kYpData, kYpCache, kTovixData, kFailure };

// One YP index URL's cache record; read and changed only under global.lock.
struct IndexCache {
    std::string data;              // last list downloaded from the YP
    uint32_t fetchTime = 0;        // when `data` was downloaded; 0: never
    std::unique_ptr<Tovix> handle; // the raw data channel's stream handle, or none
    uint32_t updateTime = 0;       // the handle's update time when its data was last served
    RawEntryLookup rawEntry;       // of `data`
    IndexSource lastSource = IndexSource::kNone;  // source of the last answer
    uint32_t lastAnswerTime = 0;   // when it was given; 0: never
};

struct Global {
    // Set through requestStop (proxy/stop.h); read on any thread.
    std::atomic<bool> quit{false};
    std::mutex lock;  // guards indexCache
    uint16_t serverPort = 0;
    std::string peercastAddress;
    std::map<std::string, IndexCache> indexCache;
};

extern Global global;

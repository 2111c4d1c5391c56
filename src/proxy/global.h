// The proxy's one shared record `global`: the stop flag, the command-line
// values and the YP index cache (its records, one per index URL,
// and the downloaded copies). Created during static initialisation; lives
// until the process ends. Lock order: global.lock, then a record's lock, then
// a handle's lock or the copies' lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/index/index_copies.h"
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

// A download of an index in progress, shared by the request that runs it and
// the requests for the same URL that wait for it. Guarded by the record's lock.
struct IndexDownload {
    bool ended = false;
    std::shared_ptr<const std::string> list;  // the downloaded list, once it has succeeded
    std::exception_ptr error;                 // why it failed, once it has failed
};

// One YP index URL's cache record. Shared: a request keeps it alive while it
// uses it, even after the record has left the map.
struct IndexCache {
    // Guards the fields below it up to `users`. Never held across a download
    // or a reply; may be held while a handle's lock or the copies' lock is
    // taken. Taken after global.lock, never the other way round.
    std::mutex lock;
    std::condition_variable downloadEnded;  // signalled under `lock` when `download` ends
    uint32_t fetchTime = 0;        // when the copy in global.indexCopies was downloaded; 0: never
    std::unique_ptr<Tovix> handle; // the raw data channel's stream handle, or none
    uint32_t updateTime = 0;       // the handle's update time when its data was last served
    RawEntryLookup rawEntry;       // of the downloaded copy
    IndexSource lastSource = IndexSource::kNone;  // source of the last answer
    uint32_t lastAnswerTime = 0;   // when it was given; 0: never
    std::shared_ptr<IndexDownload> download;      // the download in progress, or none

    // Guarded by global.lock.
    uint32_t users = 0;            // requests holding the record now
    uint32_t lastAskedTime = 0;    // when a request last asked for this index
};

// The downloaded copies of all indexes together stay within this.
constexpr size_t kIndexCopiesBudget = 256u * 1024u * 1024u;

struct Global {
    // Set through requestStop (proxy/stop.h); read on any thread.
    std::atomic<bool> quit{false};
    // Guards indexCache (the map, not the records' own fields), each record's
    // `users` and `lastAskedTime`, and lastIndexSweepTime. Never held across
    // a download or a reply.
    std::mutex lock;
    uint16_t serverPort = 0;
    std::string peercastAddress;
    std::map<std::string, std::shared_ptr<IndexCache>> indexCache;
    uint32_t lastIndexSweepTime = 0;  // when the index records were last swept
    // The downloaded lists, by index URL; locked on their own.
    IndexCopies indexCopies{kIndexCopiesBudget};
};

extern Global global;

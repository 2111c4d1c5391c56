// The status page that the local target /?status answers with: the program
// (version, port, PeerCast address, uptime), the connections in service and
// served, the pool's workers (threads now, the most busy at once, started and
// gone since the start), the downloaded copies of the index cache against
// their budget, each index URL asked for recently (the source of its last
// answer, its downloaded copy, its stream handle and the handle's keys) and
// the stream library's failure counters, as plain UTF-8 text for a person to
// read. Reading it changes nothing: collectStatus takes the pool's lock only to
// copy its figures, global.lock only to copy the list of records, then each
// record's lock (and under it the handle's and the copies' locks) only to copy
// what the page shows; no lock is held across a download, so the page never
// waits on one. The text is built after every lock has been released. Safe on
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proxy/connection_stats.h"
#include "proxy/global.h"
#include "proxy/serving/worker_pool.h"
#include "tovix/tovix.h"

// One index record as the page shows it.
struct IndexStatus {
    std::string url;
    IndexSource lastSource = IndexSource::kNone;
    uint32_t lastAnswerTime = 0;
    bool hasCopy = false;       // the downloaded copy is kept (not dropped)
    uint32_t dataSize = 0;      // its size
    uint32_t fetchTime = 0;     // 0: nothing downloaded yet
    bool hasHandle = false;
    TovixStatus handle;         // meaningful only with hasHandle
};

struct ProgramStatus {
    uint16_t port = 0;
    std::string peercastAddress;
    uint32_t startTime = 0;      // seconds since 1970, as the clock read at start
    uint32_t uptimeSeconds = 0;  // measured on the steady clock
    ConnectionCounts connections;
    WorkerCounts workers;
    IndexCopyTotals indexCopies;
    std::vector<IndexStatus> indexes;  // in the order of their URLs
    uint32_t syncLimitCount = 0;
    uint32_t streamTypeErrorCount = 0;
};

// Copies the state of the program. REQUIRES: none of global.lock, a record's
// lock or a handle's lock held by the caller.
ProgramStatus collectStatus();
// The page's text for `status` read at `now` (seconds since 1970).
std::string formatStatus(const ProgramStatus& status, uint32_t now);
// collectStatus and formatStatus at the current time.
std::string statusPageText();

// The words and figures that every form of the page (text, HTML, JSON) shares.
// A time as "2026-12-17T05:00:00Z" (UTC).
std::string utcText(uint32_t seconds);
// A duration as a person reads it: "14 s", "9 min 59 s", "1 h 02 min", "1 d 01 h".
std::string durationText(uint32_t seconds);
// How long before `now` the moment `time` was; a time after `now` (the clock
// was set back) is no time ago.
uint32_t secondsBefore(uint32_t now, uint32_t time);
// The source of an answer: "YP data", "YP cache", "Tovix data", "failure", "none".
const char* sourceText(IndexSource source);
// The pool's threads now: "5 (3 serving, 2 idle)".
std::string workerThreadsText(const WorkerCounts& workers);
// A handle's state code in words: "receiving", ..., "unknown" for another code.
const char* stateText(int32_t lastError);

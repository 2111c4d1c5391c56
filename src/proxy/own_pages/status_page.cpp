/*
 * Builds the proxy's plain-text status report. collectStatus takes a snapshot of the program: its
 * port and PeerCast address, uptime, connection and worker counts, one IndexStatus per index cache
 * record, the copy totals and the stream library's give-up counters. formatStatus turns that
 * snapshot into labelled lines whose values share one column through field. The record list is
 * copied under global.lock, and each record is then read under its own lock after global.lock is
 * released, so the two locks are never held together. statusPageText joins the two steps at the
 * current time.
 */
#include "proxy/own_pages/status_page.h"

#include <chrono>
#include <ctime>
#include <mutex>

#include "platform/clock.h"
#include "platform/format.h"

namespace {

// Uptime is measured on the steady clock, so that setting the system clock
// does not change it; the start time is shown as the clock read it.
const std::chrono::steady_clock::time_point programStart = std::chrono::steady_clock::now();
// Both start points are read once, when this file's statics are initialized, so uptime counts from
// then; the wall-clock start is truncated to 32 bits.
const uint32_t programStartTime = static_cast<uint32_t>(std::time(nullptr));

// Width of the labels, so that the values form one column.
constexpr int kLabelWidth = 21;

// REQUIRES: record.lock not held by the caller.
IndexStatus copyRecord(const std::string& url, IndexCache& record) {
    IndexStatus index;
    index.url = url;
    // The record's fields and its copy are read under one hold of record.lock, so the index's line
    // shows a single moment rather than a mix of two answers.
    std::lock_guard<std::mutex> guard(record.lock);
    index.lastSource = record.lastSource;
    index.lastAnswerTime = record.lastAnswerTime;
    // An empty peek leaves hasCopy false; copyText then shows a record that was downloaded but
    // whose copy has been dropped as "dropped".
    if (IndexCopies::Copy copy = global.indexCopies.peek(url)) {
        index.hasCopy = true;
        index.dataSize = static_cast<uint32_t>(copy->size());
    }
    index.fetchTime = record.fetchTime;
    index.hasHandle = record.handle != nullptr;
    // index.handle is filled only when a handle exists; indexText looks at it only when hasHandle
    // is set.
    if (record.handle) index.handle = record.handle->status();
    return index;
}

// A time stamp with how long ago it was.
std::string momentText(uint32_t time, uint32_t now) {
    // secondsBefore clamps a time stamp later than now, so it reads "0 s ago" instead of wrapping
    // around.
    return utcText(time) + " (" + durationText(secondsBefore(now, time)) + " ago)";
}

std::string field(const char* label, const std::string& value) {
    // The label and its colon are left-justified to kLabelWidth, e.g. field("keys", "3") gives two
    // blanks, "keys:" padded to 21 columns, a blank, "3" and a newline; a longer label pushes its
    // value to the right.
    return format("  %-*s %s\n", kLabelWidth, (std::string(label) + ":").c_str(), value.c_str());
}

std::string handleText(const TovixStatus& handle, uint32_t now) {
    std::string text = field("stream handle", handle.url);
    text += field("state", format("%s (%d)", stateText(handle.lastError), handle.lastError));
    // A storeTime of 0 means no frame has been stored yet, so there is no age to compute.
    if (handle.storeTime == 0) {
        text += field("newest frame", "none yet");
    } else {
        uint32_t age = secondsBefore(now, handle.storeTime);
        text += field("newest frame", format("%u bytes, %s old", handle.length, durationText(age).c_str()));
    }
    if (!handle.lastMessage.empty()) text += field("last error", handle.lastMessage);
    text += field("keys", format("%u", handle.keyCount));
    return text;
}

std::string copyText(const IndexStatus& index, uint32_t now) {
    // A fetchTime of 0 means the record was never downloaded.
    if (index.fetchTime == 0) return "none";
    std::string moment = momentText(index.fetchTime, now);
    if (!index.hasCopy) return "dropped (downloaded at " + moment + ")";
    return format("%u bytes at %s", index.dataSize, moment.c_str());
}

std::string copiesText(const IndexCopyTotals& copies) {
    return field("downloaded copies", format("%zu, %zu bytes of at most %zu", copies.count, copies.bytes, copies.budget)) +
           field("downloads", format("%zu bytes in flight, within the same budget", copies.downloading));
}

std::string indexText(const IndexStatus& index, uint32_t now) {
    std::string text = "index " + index.url + "\n";
    std::string answer = sourceText(index.lastSource);
    // A lastAnswerTime of 0 means no answer has been given, so only the source's text is shown.
    if (index.lastAnswerTime != 0) answer += " at " + momentText(index.lastAnswerTime, now);
    text += field("last answer", answer);
    text += field("downloaded copy", copyText(index, now));
    if (index.hasHandle) {
        text += handleText(index.handle, now);
    } else {
        text += field("stream handle", "none");
    }
    return text;
}

std::string connectionsText(const ConnectionCounts& counts) {
    // Each count is looked up by the Activity's numeric value; the tunnels-open line below reads
    // the same slot as the tunnelling part of this breakdown.
    auto now = [&counts](Activity activity) { return counts.now[static_cast<size_t>(activity)]; };
    std::string text = "connections\n";
    text += field("in service now",
                  format("%u (%u waiting for a request head, %u relaying, %u answering locally, "
                         "%u answering from an index, %u tunnelling)",
                         counts.inServiceNow, now(Activity::kWaitingForHead), now(Activity::kRelaying),
                         now(Activity::kAnsweringLocally), now(Activity::kAnsweringIndex),
                         now(Activity::kTunnelling)));
    text += field("most at once", format("%u", counts.mostAtOnce));
    text += field("served since start", format("%llu", static_cast<unsigned long long>(counts.servedSinceStart)));
    text += field("tunnels open now", format("%u", now(Activity::kTunnelling)));
    text += field("tunnels since start",
                  format("%llu", static_cast<unsigned long long>(counts.tunnelsSinceStart)));
    return text;
}

std::string workersText(const WorkerCounts& workers) {
    std::string text = "workers\n";
    text += field("threads now", workerThreadsText(workers));
    text += field("most serving at once", format("%zu", workers.mostBusy));
    text += field("started since start",
                  format("%llu", static_cast<unsigned long long>(workers.startedSinceStart)));
    text += field("gone since start", format("%llu", static_cast<unsigned long long>(workers.retiredSinceStart)));
    return text;
}

}  // namespace

ProgramStatus collectStatus() {
    ProgramStatus status;
    status.port = global.serverPort;
    status.peercastAddress = global.peercastAddress;
    status.startTime = programStartTime;
    auto uptime = std::chrono::steady_clock::now() - programStart;
    // duration_cast truncates to whole seconds before the value is narrowed to 32 bits.
    status.uptimeSeconds = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(uptime).count());
    status.connections = connectionStats.snapshot();
    status.workers = workerPoolCounts();
    std::vector<std::pair<std::string, std::shared_ptr<IndexCache>>> records;
    {
        std::lock_guard<std::mutex> guard(global.lock);
        // The shared_ptrs keep each record alive after global.lock is released, so copyRecord can
        // take record.lock while global.lock is not held, as its REQUIRES asks.
        records.assign(global.indexCache.begin(), global.indexCache.end());
    }
    status.indexes.reserve(records.size());
    for (auto& [url, record] : records) status.indexes.push_back(copyRecord(url, *record));
    status.indexCopies = global.indexCopies.totals();
    // The counters are single words; the library's lock is never held with another.
    status.syncLimitCount = tovix::global.syncLimitCount.load();
    status.streamTypeErrorCount = tovix::global.streamTypeErrorCount.load();
    return status;
}

std::string formatStatus(const ProgramStatus& status, uint32_t now) {
    std::string text = "tovix_proxy " TOVIX_PROXY_VERSION "\n";
    text += field("listening on", format("127.0.0.1:%u", status.port));
    text += field("PeerCast server", status.peercastAddress);
    text += field("up for", durationText(status.uptimeSeconds) + ", since " + utcText(status.startTime));
    text += field("now", utcText(now));
    text += "\n";
    text += connectionsText(status.connections) + "\n";
    text += workersText(status.workers) + "\n";
    text += "index cache\n" + copiesText(status.indexCopies) + "\n";
    // With no records, this line stands in for the per-index blocks.
    if (status.indexes.empty()) text += "no index asked for recently\n\n";
    for (const IndexStatus& index : status.indexes) text += indexText(index, now) + "\n";
    text += "stream library\n";
    text += field("sync give-ups", format("%u (since the last good data element; %u stop new handles)",
                                          status.syncLimitCount, tovix::kGlobalGiveUpLimit));
    text += field("stream type give-ups", format("%u (%u stop new handles for good)",
                                                 status.streamTypeErrorCount, tovix::kGlobalGiveUpLimit));
    return text;
}

std::string statusPageText() { return formatStatus(collectStatus(), nowSeconds()); }

std::string utcText(uint32_t seconds) { return utcTimeText(seconds) + "Z"; }

std::string durationText(uint32_t seconds) {
    // Each range shows its two largest units and drops the rest, e.g. 3725 gives "1 h 02 min" and
    // 90061 gives "1 d 01 h".
    if (seconds < 60) return format("%u s", seconds);
    if (seconds < 3600) return format("%u min %02u s", seconds / 60, seconds % 60);
    if (seconds < 86400) return format("%u h %02u min", seconds / 3600, seconds / 60 % 60);
    return format("%u d %02u h", seconds / 86400, seconds / 3600 % 24);
}

std::string workerThreadsText(const WorkerCounts& workers) {
    return format("%zu (%zu serving, %zu idle)", workers.workers, workers.busy, workers.idle);
}

// A time after now gives 0 rather than an unsigned wrap, e.g. now 100 and time 150 give 0.
uint32_t secondsBefore(uint32_t now, uint32_t time) { return now >= time ? now - time : 0; }

const char* sourceText(IndexSource source) {
    switch (source) {
        case IndexSource::kYpData: return "YP data";
        case IndexSource::kYpCache: return "YP cache";
        case IndexSource::kTovixData: return "Tovix data";
        case IndexSource::kFailure: return "failure";
        // kNone, and any value the switch does not name, read as "none".
        case IndexSource::kNone: break;
    }
    return "none";
}

// Codes without a case, positive or negative, read as "unknown".
const char* stateText(int32_t lastError) {
    switch (lastError) {
        case 0: return "receiving";
        case 1: return "receiving, skipping a bad frame";
        case 2: return "reconnecting";
        case -1: return "ended";
        case -2: return "ended abnormally";
    }
    return "unknown";
}

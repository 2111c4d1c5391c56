// The YP index service: ServerThread::serveIndex answers requests for a YP's
// index.txt from the freshest of three sources, the raw data channel's stream
// handle, the list downloaded less than kIndexCacheSeconds ago, or a new
// download. Called on many connections' threads at once. global.lock guards
// only the map of records and is held just to find, count or sweep them; each
// record's own lock guards its fields and is released while a download runs,
// so requests for other indexes and the status page never wait on one. A
// request for an index that is being downloaded waits for that download and is
// served from its result. The reply goes out after every lock has been
// released.
#include <chrono>
#include <exception>
#include <mutex>

#include "http/http.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/memory_budget.h"
#include "platform/net.h"
#include "proxy/console.h"
#include "proxy/global.h"
#include "proxy/serving/server_thread.h"
#include "proxy/serving/stop.h"
#include "tovix/tovix.h"
#include "tovix/tovixtools.h"

namespace {

using Body = std::shared_ptr<const std::string>;

// A downloaded list is served from the cache for this long.
constexpr uint32_t kIndexCacheSeconds = 600;
// A record without a stream handle that no request has asked for this long is
// removed with its copy (which has expired by then). Twice the cache time, so
// that a list still read at the cache's pace keeps its last good copy while
// its YP fails.
constexpr uint32_t kIndexRecordIdleSeconds = 2 * kIndexCacheSeconds;
// The records are swept at most this often.
constexpr uint32_t kIndexSweepSeconds = 60;
// A request waits this long at most for another request's download of the
// same index; it then counts as a failed download. The wait is rechecked
// every kDownloadWaitSliceMs, so that a stop or a moved clock is seen.
constexpr uint64_t kDownloadWaitMs = 60000;
constexpr int64_t kDownloadWaitSliceMs = 1000;

// Removes every record that no request holds, that has no stream handle and
// that has not been asked for in kIndexRecordIdleSeconds, with its copy.
// REQUIRES: global.lock held.
void sweepIdleRecords(uint32_t now) {
    for (auto entry = global.indexCache.begin(); entry != global.indexCache.end();) {
        IndexCache& record = *entry->second;
        bool idle = record.users == 0 && now - record.lastAskedTime >= kIndexRecordIdleSeconds;
        if (idle) {
            std::lock_guard<std::mutex> guard(record.lock);
            idle = !record.handle;
        }
        if (idle) {
            global.indexCopies.drop(entry->first);
            entry = global.indexCache.erase(entry);
        } else {
            ++entry;
        }
    }
}

// A request's hold on the record of its index: found or created on
// construction (after a sweep when one is due), counted in `users` so that no
// sweep removes it, and released on destruction.
class RecordHold {
public:
    explicit RecordHold(const std::string& url) : url_(url) {
        std::lock_guard<std::mutex> guard(global.lock);
        uint32_t now = nowSeconds();
        if (now - global.lastIndexSweepTime >= kIndexSweepSeconds) {
            sweepIdleRecords(now);
            global.lastIndexSweepTime = now;
        }
        std::shared_ptr<IndexCache>& slot = global.indexCache[url];
        if (!slot) slot = std::make_shared<IndexCache>();
        record_ = slot;
        ++record_->users;
        record_->lastAskedTime = now;
    }
    // The last request for an index that has never been downloaded (every
    // download failed) removes its record: there is no copy to keep, and the
    // map must not grow with every URL that fails.
    ~RecordHold() {
        std::lock_guard<std::mutex> guard(global.lock);
        if (--record_->users > 0) return;
        std::lock_guard<std::mutex> recordGuard(record_->lock);
        if (record_->fetchTime == 0 && !record_->handle && !record_->download) global.indexCache.erase(url_);
    }
    RecordHold(const RecordHold&) = delete;
    RecordHold& operator=(const RecordHold&) = delete;

    IndexCache& record() { return *record_; }

private:
    const std::string url_;
    std::shared_ptr<IndexCache> record_;
};

// Records the source of the answer and when it was given, for the status
// page. REQUIRES: record.lock held.
void noteAnswer(IndexCache& record, IndexSource source) {
    record.lastSource = source;
    record.lastAnswerTime = nowSeconds();
}

// Drops a handle that has failed for good. REQUIRES: record.lock held.
void discardFailedHandle(IndexCache& record) {
    if (record.handle && record.handle->getLastError() < 0) {
        record.handle->close();
        record.handle.reset();
    }
}

// The stream handle's data when it is present and not older than what was
// last served from this index, else null. REQUIRES: record.lock held.
Body takeStreamData(IndexCache& record) {
    if (!record.handle) return nullptr;
    uint32_t updateTime = record.handle->getUpdateTime();
    if (updateTime == 0 || updateTime < record.updateTime) return nullptr;
    printLine("Returned Tovix data.");
    noteAnswer(record, IndexSource::kTovixData);
    record.updateTime = updateTime;
    return std::make_shared<const std::string>(record.handle->getData());
}

// The copy while it is fresh, else null. A record that has never been filled
// (fetchTime 0) is never fresh, whatever the clock says. The difference is
// unsigned, so a clock set back below fetchTime makes the copy stale. A copy
// dropped to keep the copies within their budget is not fresh either.
// REQUIRES: record.lock held.
Body freshCopy(const std::string& url, const IndexCache& record) {
    if (record.fetchTime == 0 || nowSeconds() - record.fetchTime >= kIndexCacheSeconds) return nullptr;
    return global.indexCopies.use(url);
}

// The last good copy, or an empty list when none is kept.
Body lastCopy(const std::string& url) {
    Body copy = global.indexCopies.use(url);
    return copy ? copy : std::make_shared<const std::string>();
}

// The raw data channel's entry in a downloaded list. A lookup that failed
// fails the same way at every use.
RawEntryLookup lookUpRawEntry(const std::string& list) {
    RawEntryLookup lookup;
    lookup.done = true;
    try {
        lookup.found = findRawIndexEntry(list, lookup.entry);
    } catch (const Exception&) {
        lookup.error = std::current_exception();
    }
    return lookup;
}

// Opens a stream handle when the record's list names the raw data channel and
// the record has none. A handle that refuses to open stops the program.
// REQUIRES: record.lock held.
void openStreamHandle(IndexCache& record) {
    if (record.handle || !record.rawEntry.done) return;
    if (record.rawEntry.error) std::rethrow_exception(record.rawEntry.error);
    if (!record.rawEntry.found) return;
    const IndexEntry& entry = record.rawEntry.entry;
    std::string url = format("http://%s/stream/%s?tip=%s:%d", global.peercastAddress.c_str(),
                             entry.channelId.c_str(), entry.tipHost.c_str(), entry.tipPort);
    try {
        record.handle = std::make_unique<Tovix>(url);
    } catch (const TovixException&) {
        printLine("Tovix initialize error.");
        requestStop();
    }
}

// Releases a held lock for the scope's duration and takes it again however the
// scope is left.
class Unlocked {
public:
    explicit Unlocked(std::unique_lock<std::mutex>& held) : held_(held) { held_.unlock(); }
    ~Unlocked() { held_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    std::unique_lock<std::mutex>& held_;
};

// Downloads the list with the record's lock released, marked in
// record.download for the requests that wait for it; then keeps the copy and
// wakes them. The download's memory is taken from the copies' budget as it
// grows and becomes the copy's. A failure passes out, after the waiters have
// been given it.
// REQUIRES: record.lock held by `held`, no download of the record in progress.
Body download(const std::string& url, IndexCache& record, std::unique_lock<std::mutex>& held) {
    auto inFlight = std::make_shared<IndexDownload>();
    record.download = inFlight;
    MemoryReservation room(global.indexCopies);
    Body list;
    RawEntryLookup lookup;
    std::exception_ptr error;
    {
        Unlocked unlocked(held);
        try {
            list = std::make_shared<const std::string>(httpGet(url, room));
            lookup = lookUpRawEntry(*list);
        } catch (...) {
            error = std::current_exception();
        }
    }
    record.download.reset();
    inFlight->ended = true;
    inFlight->list = list;
    inFlight->error = error;
    record.downloadEnded.notify_all();
    if (error) std::rethrow_exception(error);

    printLine("Returned YP data.");
    noteAnswer(record, IndexSource::kYpData);
    global.indexCopies.put(url, list, &room);
    record.fetchTime = nowSeconds();
    record.rawEntry = lookup;
    return list;
}

// Waits for the download in progress and serves its list, as a cached copy; a
// failed download fails this request alike. A wait past kDownloadWaitMs, or
// into a stop, is a failed download. REQUIRES: record.lock held by `held`.
Body awaitDownload(IndexCache& record, std::unique_lock<std::mutex>& held) {
    std::shared_ptr<IndexDownload> inFlight = record.download;
    uint64_t deadline = monotonicMilliseconds() + kDownloadWaitMs;
    while (!inFlight->ended) {
        if (global.quit || monotonicMilliseconds() >= deadline) {
            throw HttpException("serveIndex() Waiting for the download timed out.");
        }
        record.downloadEnded.wait_for(held, std::chrono::milliseconds(kDownloadWaitSliceMs));
    }
    if (inFlight->error) std::rethrow_exception(inFlight->error);
    printLine("Returned YP cache.");
    noteAnswer(record, IndexSource::kYpCache);
    return inFlight->list;
}

// The YP source: the cached copy while it is fresh, else the result of the
// download in progress, else a new download. A download that fails at the
// HTTP level serves the last good copy and leaves fetchTime as it is, so the
// next request asks the YP again. Other errors pass out.
// REQUIRES: record.lock held by `held`.
Body takeYpData(const std::string& url, IndexCache& record, std::unique_lock<std::mutex>& held) {
    try {
        Body body = freshCopy(url, record);
        if (body) {
            printLine("Returned YP cache.");
            noteAnswer(record, IndexSource::kYpCache);
        } else if (record.download) {
            body = awaitDownload(record, held);
        } else {
            body = download(url, record, held);
        }
        openStreamHandle(record);
        return body;
    } catch (const HttpException&) {
        printLine("index.txt get failure.");
        noteAnswer(record, IndexSource::kFailure);
        return lastCopy(url);
    }
}

// The answer for the index `url` from its record. REQUIRES: the record held.
Body answerFrom(const std::string& url, IndexCache& record) {
    std::unique_lock<std::mutex> held(record.lock);
    try {
        discardFailedHandle(record);
        if (Body body = takeStreamData(record)) return body;
        return takeYpData(url, record, held);
    } catch (...) {
        noteAnswer(record, IndexSource::kFailure);  // no reply goes out
        throw;
    }
}

}  // namespace

bool ServerThread::serveIndex(Stream& stream, const std::string& host, uint16_t port, const std::string& path) {
    if (path.find("/index.txt") == std::string::npos) return false;
    setActivity(Activity::kAnsweringIndex);
    std::string url = "http://" + formatHostPort(host, port) + path;
    Body body;
    {
        RecordHold hold(url);
        body = answerFrom(url, hold.record());
    }
    replyText(stream, *body);
    return true;
}

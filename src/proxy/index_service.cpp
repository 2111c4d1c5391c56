// The YP index service: ServerThread::serveIndex answers requests for a YP's
// index.txt from the freshest of three sources, the raw data channel's stream
// handle, the list downloaded less than kIndexCacheSeconds ago, or a new
// download. Every cache record is read and changed under global.lock; the reply
// goes out after the lock has been released.
#include <exception>
#include <mutex>

#include "http/http.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "proxy/console.h"
#include "proxy/global.h"
#include "proxy/server_thread.h"
#include "proxy/stop.h"
#include "tovix/tovix.h"
#include "tovix/tovixtools.h"

namespace {

// A downloaded list is served from the cache for this long.
constexpr uint32_t kIndexCacheSeconds = 600;

// Records the source of the answer and when it was given, for the status
// page. REQUIRES: global.lock held.
void noteAnswer(IndexCache& record, IndexSource source) {
    record.lastSource = source;
    record.lastAnswerTime = nowSeconds();
}

// Drops a handle that has failed for good. REQUIRES: global.lock held.
void discardFailedHandle(IndexCache& record) {
    if (record.handle && record.handle->getLastError() < 0) {
        record.handle->close();
        record.handle.reset();
    }
}

// Serves the stream handle's data when it is present and not older than what
// was last served from this index. REQUIRES: global.lock held.
bool takeStreamData(IndexCache& record, std::string& body) {
    if (!record.handle) return false;
    uint32_t updateTime = record.handle->getUpdateTime();
    if (updateTime == 0 || updateTime < record.updateTime) return false;
    printLine("Returned Tovix data.");
    noteAnswer(record, IndexSource::kTovixData);
    body = record.handle->getData();
    record.updateTime = updateTime;
    return true;
}

// A record that has never been filled (fetchTime 0) is never fresh, whatever
// the clock says. The difference is unsigned, so a clock set back below
// fetchTime makes the copy stale.
bool isCacheFresh(const IndexCache& record) {
    return record.fetchTime != 0 && nowSeconds() - record.fetchTime < kIndexCacheSeconds;
}

// The raw data channel's entry in the record's list, looked up on first use
// after each download. A lookup that failed fails the same way every time.
// REQUIRES: global.lock held.
const RawEntryLookup& lookUpRawEntry(IndexCache& record) {
    RawEntryLookup& lookup = record.rawEntry;
    if (!lookup.done) {
        lookup.done = true;
        try {
            lookup.found = findRawIndexEntry(record.data, lookup.entry);
        } catch (const Exception&) {
            lookup.error = std::current_exception();
        }
    }
    if (lookup.error) std::rethrow_exception(lookup.error);
    return lookup;
}

// Opens a stream handle when the record's list names the raw data channel and
// the record has none. A handle that refuses to open stops the program after
// this connection. REQUIRES: global.lock held.
void openStreamHandle(IndexCache& record) {
    if (record.handle) return;
    const RawEntryLookup& lookup = lookUpRawEntry(record);
    if (!lookup.found) return;
    const IndexEntry& entry = lookup.entry;
    std::string url = format("http://%s/stream/%s?tip=%s:%d", global.peercastAddress.c_str(),
                             entry.channelId.c_str(), entry.tipHost.c_str(), entry.tipPort);
    try {
        record.handle = std::make_unique<Tovix>(url);
    } catch (const TovixException&) {
        printLine("Tovix initialize error.");
        requestStop();
    }
}

// The YP source: the cached copy while it is fresh, else a new download. A
// download that fails at the HTTP level serves the last good copy and leaves
// fetchTime as it is, so the next request asks the YP again. Other errors
// pass out. REQUIRES: global.lock held.
std::string takeYpData(const std::string& url, IndexCache& record) {
    try {
        std::string body;
        if (isCacheFresh(record)) {
            printLine("Returned YP cache.");
            noteAnswer(record, IndexSource::kYpCache);
            body = record.data;
        } else {
            body = httpGet(url);
            printLine("Returned YP data.");
            noteAnswer(record, IndexSource::kYpData);
            record.data = body;
            record.fetchTime = nowSeconds();
            record.rawEntry = RawEntryLookup();
        }
        openStreamHandle(record);
        return body;
    } catch (const HttpException&) {
        printLine("index.txt get failure.");
        noteAnswer(record, IndexSource::kFailure);
        return record.data;
    }
}

}  // namespace

bool ServerThread::serveIndex(Stream& stream, const std::string& host, uint16_t port, const std::string& path) {
    if (path.find("/index.txt") == std::string::npos) return false;
    setActivity(Activity::kAnsweringIndex);
    std::string url = format("http://%s:%d%s", host.c_str(), port, path.c_str());
    std::string body;
    {
        std::lock_guard<std::mutex> guard(global.lock);
        IndexCache& record = global.indexCache[url];
        try {
            discardFailedHandle(record);
            if (!takeStreamData(record, body)) body = takeYpData(url, record);
        } catch (...) {
            noteAnswer(record, IndexSource::kFailure);  // no reply goes out
            throw;
        }
    }
    replyText(stream, body);
    return true;
}

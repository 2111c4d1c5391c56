#include "tovix/tovix.h"

#include <cctype>
#include <exception>

#include "platform/chunked.h"
#include "platform/clock.h"
#include "platform/conv.h"
#include "platform/format.h"
#include "platform/net.h"
#include "platform/status_line.h"
#include "platform/stream.h"
#include "platform/text_scan.h"
#include "tovix/common.h"
#include "tovix/exception.h"
#include "tovix/tovixtools.h"
#include "tovix/tvxp.h"

namespace tovix {
Global global;
}

namespace {

constexpr uint16_t kDefaultPort = 80;  // the tracker's default is kDefaultTipPort

// Stream request to the local PeerCast server and its answer.
const char* const kUserAgent = "Tovix/0.3.1.6";
constexpr uint32_t kStatusOk = 200;
constexpr int32_t kSocketTimeoutMs = 60000;

// Waiting before a reconnection: kWaitSteps sleeps of kWaitStepMs (30 s).
constexpr uint32_t kWaitSteps = 300;
constexpr uint32_t kWaitStepMs = 100;

// The sync marker as the 32-bit value that the byte-by-byte search builds
// (the layout of the sync layer and the frame ids are in tvxp.h).
constexpr uint32_t syncMarkerValue() {
    uint32_t value = 0;
    for (char byte : kTvxpSyncMarker) value = (value << 8) | static_cast<uint8_t>(byte);
    return value;
}
constexpr uint32_t kSyncMarker = syncMarkerValue();
constexpr uint32_t kMaxSyncSearch = 2000000;
// At most this many ids after a frame's start id, the end id included.
constexpr uint32_t kMaxFrameIds = 16;
constexpr size_t kUint32Size = 4;

// Limits of failed frames in a row, of attempts without a productive
// connection, of bad version bytes that make a give-up a stream type error,
// and the data elements that make a connection productive (and after which
// payloads are stored).
constexpr uint32_t kSyncErrorLimit = 3;
constexpr uint32_t kReconnectLimit = 3;
constexpr uint32_t kVersionErrorLimit = 3;
constexpr uint32_t kProductiveDataCount = 3;

// The stream URL whose host starts at `hostStart`. Each run is the longest of
// its class: a shorter one would leave a byte of its class where the next
// part needs another byte.
std::optional<StreamUrlParts> matchStreamUrlAt(std::string_view url, size_t hostStart) {
    StreamUrlParts parts;
    size_t hostEnd = text_scan::runEnd(url, hostStart, [](char c) { return c != ':' && c != '/'; });
    if (hostEnd == hostStart) return std::nullopt;
    parts.host = url.substr(hostStart, hostEnd - hostStart);
    parts.port = text_scan::colonPortAt(url, hostEnd);
    size_t pathStart = parts.port ? hostEnd + 1 + parts.port->size() : hostEnd;
    if (url.substr(pathStart, 1) != "/") return std::nullopt;
    size_t segmentEnd = text_scan::runBefore(url, pathStart + 1, [](char c) { return c != '/'; }, "/");
    if (segmentEnd == std::string_view::npos) return std::nullopt;
    constexpr std::string_view kTipQuery = "?tip=";
    size_t idEnd = text_scan::runBefore(url, segmentEnd + 1, text_scan::isHexDigit, kTipQuery);
    if (idEnd == std::string_view::npos) return std::nullopt;
    parts.channelId = url.substr(segmentEnd + 1, idEnd - segmentEnd - 1);
    size_t tipStart = idEnd + kTipQuery.size();
    size_t tipEnd = text_scan::runEnd(url, tipStart, [](char c) { return c != ':' && c != '&'; });
    if (tipEnd == tipStart) return std::nullopt;
    parts.tipHost = url.substr(tipStart, tipEnd - tipStart);
    parts.tipPort = text_scan::colonPortAt(url, tipEnd);
    size_t pathEnd = parts.tipPort ? tipEnd + 1 + parts.tipPort->size() : tipEnd;
    parts.path = url.substr(pathStart, pathEnd - pathStart);
    return parts;
}

// True for a "Transfer-Encoding" header line (any case, with or without a
// blank after the colon) that names "chunked": some PeerCast servers frame the
// stream this way even for HTTP/1.0 requests.
bool isChunkedEncoding(const std::string& line) {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = lower(line.substr(0, colon));
    name.erase(name.find_last_not_of(" \t") + 1);
    name.erase(0, name.find_first_not_of(" \t"));
    return name == "transfer-encoding" && lower(line.substr(colon + 1)).find("chunked") != std::string::npos;
}

uint32_t decodeUint32(const std::string& payload) { return MemoryStream(payload).readUint32(); }

// Publishes the receive thread's socket in its handle for the life of one
// connection attempt, so that close() can shut it down; clears it under the
// same lock before the socket is destroyed.
class PublishedSocket {
public:
    PublishedSocket(Tovix& owner, TcpSocketEx& socket) : owner_(owner) {
        std::lock_guard<std::mutex> guard(owner_.lock);
        owner_.socket = &socket;
    }
    ~PublishedSocket() {
        std::lock_guard<std::mutex> guard(owner_.lock);
        owner_.socket = nullptr;
    }
    PublishedSocket(const PublishedSocket&) = delete;
    PublishedSocket& operator=(const PublishedSocket&) = delete;

private:
    Tovix& owner_;
};

// Publishes the size of the handle's key store when a frame has been read,
// on every way out: the frame's reader and key elements are what change it.
class KeyCountPublisher {
public:
    explicit KeyCountPublisher(Tovix& owner) : owner_(owner) {}
    ~KeyCountPublisher() { owner_.keyCount = owner_.keys->count(); }
    KeyCountPublisher(const KeyCountPublisher&) = delete;
    KeyCountPublisher& operator=(const KeyCountPublisher&) = delete;

private:
    Tovix& owner_;
};

}  // namespace

std::optional<StreamUrlParts> matchStreamUrl(std::string_view url) {
    return text_scan::searchAfter(url, "http://", [url](size_t hostStart) { return matchStreamUrlAt(url, hostStart); });
}

// ---------------------------------------------------------------------------
// Tovix

Tovix::Tovix(const std::string& url) : url(url) {
    trace("Tovix.this(%s)", url.c_str());
    if (tovix::global.streamTypeErrorCount.load() >= tovix::kGlobalGiveUpLimit) {
        throw TovixException("Tovix ストリームタイプエラー多発.");
    }
    if (tovix::global.syncLimitCount.load() >= tovix::kGlobalGiveUpLimit) {
        throw TovixException("Tovix 同期エラー多発.");
    }
    std::optional<StreamUrlParts> parts = matchStreamUrl(url);
    if (!parts) throw TovixException("Tovix URL不正.");
    host = parts->host;
    port = parts->port ? toUint16(std::string(*parts->port)) : kDefaultPort;
    path = parts->path;
    tipHost = parts->tipHost;
    tipPort = parts->tipPort ? toUint16(std::string(*parts->tipPort)) : kDefaultTipPort;

    keys = std::make_unique<KeyManager>();
    thread.owner = this;
    thread.start();
    trace("Tovix.this(%s) = %08x", url.c_str(), thread.identity());
}

Tovix::~Tovix() { close(); }

void Tovix::close() {
    trace("[%08x] Tovix.close()", thread.identity());
    if (closed) return;
    thread.stopRequested = true;
    {
        // Shutting the socket down makes a receive blocked in the thread fail at once.
        std::lock_guard<std::mutex> guard(lock);
        if (socket != nullptr) socket->close();
    }
    try {
        thread.join();
    } catch (const ThreadError&) {
        // close() on the receive thread itself: it cannot wait for itself.
    }
    closed = true;
}

uint32_t Tovix::getLength() {
    std::lock_guard<std::mutex> guard(lock);
    auto length = static_cast<uint32_t>(data.size());
    trace("[%08x] Tovix.getLength() = %d", thread.identity(), length);
    return length;
}

std::string Tovix::getData() {
    std::lock_guard<std::mutex> guard(lock);
    trace("[%08x] Tovix.getData() = %d", thread.identity(), static_cast<uint32_t>(data.size()));
    return data;
}

int32_t Tovix::getLastError() {
    std::lock_guard<std::mutex> guard(lock);
    int32_t value = lastError.load();
    trace("[%08x] Tovix.getLastError() = %d", thread.identity(), value);
    return value;
}

uint32_t Tovix::getUpdateTime() {
    std::lock_guard<std::mutex> guard(lock);
    trace("[%08x] Tovix.getUpdateTime() = %d", thread.identity(), updateTime);
    return updateTime;
}

void Tovix::dataLock() { trace("[%08x] Tovix.dataLock()", thread.identity()); }

void Tovix::dataUnlock() { trace("[%08x] Tovix.dataUnlock()", thread.identity()); }

ChannelParams Tovix::channelParams() { return ChannelParams{keys.get(), port, host, tipPort, tipHost}; }

TovixStatus Tovix::status() {
    TovixStatus status;
    status.url = url;
    status.keyCount = keyCount.load();
    std::lock_guard<std::mutex> guard(lock);
    status.lastError = lastError.load();
    status.lastMessage = lastMessage;
    status.length = static_cast<uint32_t>(data.size());
    status.updateTime = updateTime;
    status.storeTime = storeTime;
    return status;
}

// ---------------------------------------------------------------------------
// RecvThread: thread body and connection loop

int RecvThread::run() {
    bool handlerFailed = false;
    try {
        syncErrors = dataCount = reconnectCount = 0;
        lastLocalTime = lastSendTime = versionErrors = 0;
        trace("受信スレッドを開始しました.");
        try {
            connectLoop();
        } catch (const Exception& error) {
            noteError("Fatal Error: " + error.message());
        } catch (const std::exception& error) {
            noteError(std::string("Fatal Error: ") + error.what());
        } catch (...) {
            noteError("Fatal Error: unknown error");
        }
    } catch (...) {
        // Nothing may leave a thread body: that would end the whole process.
        handlerFailed = true;
    }
    if (handlerFailed) {
        owner->lastError = -2;
        trace("受信スレッドが異常終了しました.");
    } else {
        owner->lastError = -1;
        trace("受信スレッドが正常終了しました.");
    }
    return 0;
}

void RecvThread::connectLoop() {
    while (!stopRequested) {
        try {
            attemptConnection();
        } catch (const SocketException& error) {
            noteError(error.message());
            owner->lastError = 2;
        } catch (const AbortException& error) {
            noteError(error.message());
            return;
        }
    }
}

void RecvThread::resetConnectionState() { lastLocalTime = lastSendTime = versionErrors = 0; }

void RecvThread::waitBeforeReconnect() {
    trace("待機中...");
    for (uint32_t step = 0; step < kWaitSteps && !stopRequested; ++step) sleepMilliseconds(kWaitStepMs);
    if (stopRequested) throw AbortException("待機中断.");
}

void RecvThread::attemptConnection() {
    resetConnectionState();
    if (reconnectCount >= kReconnectLimit) throw AbortException("再接続限界.");
    ++reconnectCount;
    if (owner->lastError != 0) waitBeforeReconnect();

    trace("接続中...");
    std::unique_ptr<TcpSocketEx> socket = connectTcp(owner->host, owner->port, kSocketTimeoutMs);
    SocketStream stream(*socket);
    PublishedSocket published(*owner, *socket);
    // A close() that came before the socket was published found nothing to
    // shut down; it must not have to wait for the 60-second time-out.
    if (stopRequested) return;

    trace("接続成功.");
    if (requestStream(stream)) {
        ChunkedStream chunked(stream);
        syncLoop(chunked);
    } else {
        syncLoop(stream);
    }
}

bool RecvThread::requestStream(Stream& stream) {
    trace("HTTPヘッダ送信中...");
    stream.writeFormat("GET %s HTTP/1.0\r\n", owner->path.c_str());
    stream.writeFormat("Host: %s\r\n", owner->host.c_str());
    stream.writeFormat("User-Agent: %s\r\n", kUserAgent);
    stream.writeFormat("\r\n");

    std::string statusLine = stream.readLineAny();
    std::optional<std::string_view> code = matchStatusLine(statusLine);
    if (!code) throw StreamExceptionEx("HTTPレスポンスヘッダエラー.", 0);
    uint32_t status = toUint32(std::string(*code));

    trace("HTTPレスポンスヘッダスキップ...");
    bool chunked = false;
    for (std::string line; !(line = stream.readLineAny()).empty() && !stopRequested;) {
        chunked = chunked || isChunkedEncoding(line);
    }
    if (status != kStatusOk) {
        throw StreamExceptionEx(format("HTTPレスポンスヘッダエラー. code:%d", status), 0);
    }
    trace("HTTPレスポンスヘッダ受信完了.");
    return chunked;
}

// ---------------------------------------------------------------------------
// RecvThread: frames

void RecvThread::syncLoop(Stream& stream) {
    syncErrors = 0;
    dataCount = 0;
    while (!stopRequested) {
        if (syncErrors >= kSyncErrorLimit) giveUpAtSyncLimit();
        try {
            trace("同期マーカを探索中...");
            findSyncMarker(stream);
            trace("同期マーカを発見.");
            if (stream.readByte() != kTvxpVersion) {
                ++versionErrors;
                throw StreamExceptionEx("ストリームバージョンが不正.", 0);
            }
            processTVXP(stream);
            if (dataCount >= kProductiveDataCount) reconnectCount = 0;
        } catch (const StreamExceptionEx& error) {
            if (error.code == kBacklogCode) {
                trace("%s", error.message().c_str());
            } else {
                noteError(error.message());
                countFailure();
            }
        } catch (const StreamException& error) {
            noteError(error.message());
            countFailure();
        }
    }
}

void RecvThread::findSyncMarker(Stream& stream) {
    uint32_t value = 0;
    uint32_t count = 0;
    do {
        value = (value << 8) | stream.readByte();
        ++count;
    } while (!stopRequested && value != kSyncMarker && count < kMaxSyncSearch);
    if (value != kSyncMarker || count >= kMaxSyncSearch) {
        throw StreamExceptionEx("同期マーカが見つかりません.", 0);
    }
}

void RecvThread::giveUpAtSyncLimit() {
    {
        std::lock_guard<std::mutex> guard(tovix::global.lock);
        ++tovix::global.syncLimitCount;
        if (versionErrors >= kVersionErrorLimit) ++tovix::global.streamTypeErrorCount;
    }
    throw AbortException("同期エラー限界.");
}

void RecvThread::countFailure() {
    ++syncErrors;
    owner->lastError = 1;
}

void RecvThread::processTVXP(Stream& stream) {
    uint32_t sendTime = 0;
    KeyCountPublisher publishKeyCount(*owner);
    TVXP reader(stream, owner->channelParams());
    if (reader.readId() != tvxp_id::kFrameStart) {
        throw StreamExceptionEx("RecvThread.processTVXP() Invalid data start.", 0);
    }
    uint32_t elements = 0;
    std::string id;
    for (;;) {
        id = reader.readId();
        if (id == tvxp_id::kData) {
            storeData(reader.readData(), sendTime);
        } else if (id == tvxp_id::kFrameEnd) {
        } else if (id == tvxp_id::kKeyNext) {
            takeKey(reader.readData());
        } else if (id == tvxp_id::kLifetime) {
            takeLifetime(reader.readData());
        } else if (id == tvxp_id::kSendTime) {
            std::string payload = reader.readData();
            if (payload.size() == kUint32Size) {
                sendTime = decodeUint32(payload);
                if (isBacklog(sendTime)) id = skipBacklog(reader, elements);
            }
        } else {
            trace("データスキップ. %s", id.c_str());
            reader.skipData();
        }
        if (id == tvxp_id::kFrameEnd) break;
        if (++elements >= kMaxFrameIds) break;
    }
    if (id != tvxp_id::kFrameEnd) throw StreamExceptionEx("RecvThread.processTVXP() Invalid data end.", 0);
}

void RecvThread::storeData(std::string payload, uint32_t sendTime) {
    {
        std::lock_guard<std::mutex> guard(tovix::global.lock);
        tovix::global.syncLimitCount = 0;
    }
    syncErrors = 0;
    ++dataCount;
    if (dataCount >= kProductiveDataCount) {
        trace("データ格納.");
        std::lock_guard<std::mutex> guard(owner->lock);
        owner->data = std::move(payload);
        owner->storeTime = nowSeconds();
        owner->updateTime = sendTime != 0 ? sendTime : owner->storeTime;
    }
    owner->lastError = 0;
}

void RecvThread::takeKey(const std::string& payload) {
    if (payload.size() == kKeySize) owner->keys->add(payload, 0);
}

void RecvThread::takeLifetime(const std::string& payload) {
    if (payload.size() == kUint32Size) owner->keys->lifetime = decodeUint32(payload);
}

void RecvThread::noteError(const std::string& message) {
    trace("%s", message.c_str());
    std::lock_guard<std::mutex> guard(owner->lock);
    owner->lastMessage = message;
}

// Frames whose time stamps advance faster than 4/3 of the local clock come
// from the backlog that the server sends first; so does the first "sndt" of a
// connection, which has nothing to compare with.
bool RecvThread::isBacklog(uint32_t sendTime) {
    uint32_t now = nowSeconds();
    uint32_t senderAdvance = sendTime - lastSendTime;
    uint32_t localAdvance = now - lastLocalTime;
    bool backlog = lastLocalTime == 0 || 3 * uint64_t{senderAdvance} > 4 * uint64_t{localAdvance};
    trace("Time: %d/%d Diff: %d/%d", sendTime, now, senderAdvance, localAdvance);
    lastSendTime = sendTime;
    lastLocalTime = now;
    return backlog;
}

// Passes over the rest of a backlog frame unread; returns the last id read.
// Its block errors are marked so that the frame loop does not count them.
std::string RecvThread::skipBacklog(TVXP& reader, uint32_t& elements) {
    trace("データ処理スキップ...");
    std::string id;
    try {
        while (elements < kMaxFrameIds) {
            id = reader.readId();
            if (id == tvxp_id::kFrameEnd) break;
            reader.skipData();
            ++elements;
        }
    } catch (const StreamExceptionEx& error) {
        throw StreamExceptionEx(error.message(), kBacklogCode);
    }
    return id;
}

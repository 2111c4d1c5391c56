// The stream handle `Tovix`, its receive thread `RecvThread`, the library-wide
// failure counters `tovix::Global` and `TovixException`.
// A caller opens a handle on a stream URL and polls it; the handle's receive
// thread keeps a raw data channel connected and stores its newest payload.
// Locks: a handle's `lock` guards data, updateTime and socket; the library
// Global's lock guards the changes of its counters; the two are never held
// together. A caller may hold its own lock (the proxy's index cache lock)
// around handle calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/thread.h"
#include "tovix/channelparams.h"
#include "tovix/key.h"
#include "tovix/socket.h"

class Stream;
class TVXP;
class Tovix;

// What a person reading the status page needs of a handle, taken at once.
struct TovixStatus {
    std::string url;           // the stream URL the handle follows
    int32_t lastError = 0;     // the state code
    std::string lastMessage;   // the receive thread's newest error; empty until the first
    uint32_t length = 0;       // size of the newest stored payload
    uint32_t updateTime = 0;   // its time stamp; 0 before the first store
    uint32_t storeTime = 0;    // local time of that store; 0 before the first store
    uint32_t keyCount = 0;     // keys in the handle's store
};

// Code of a StreamExceptionEx re-raised while a backlog frame is skipped: the
// frame loop passes over it without counting a failure.
constexpr int32_t kBacklogCode = 123456789;

// Raised only by the Tovix constructor when it refuses to open a handle.
class TovixException : public Exception {
public:
    using Exception::Exception;
};

namespace tovix {

// Library-wide give-ups at which new handles are refused.
constexpr uint32_t kGlobalGiveUpLimit = 3;

// Library-wide failure counters that make new handles refuse to open. They
// change only under `lock`; the Tovix constructor reads them without it, which
// is why they are atomic.
struct Global {
    std::atomic<uint32_t> syncLimitCount{0};       // give-ups at the sync error limit since the last good data element
    std::atomic<uint32_t> streamTypeErrorCount{0}; // of those, give-ups after 3+ bad version bytes; never reset
    std::mutex lock;
};

extern Global global;

}  // namespace tovix

// The receive thread of one handle; runs for the life of the handle. Every
// field but stopRequested belongs to the thread itself.
class RecvThread : public Thread {
public:
    RecvThread() = default;

    // Thread body: runs connectLoop and leaves the owner's lastError at -1
    // (-2 if even the error handling failed).
    int run() override;
    // Connects, requests the stream, hands it to syncLoop; after a socket
    // error waits 30 s and connects again, at most 3 attempts in a row
    // without a productive connection.
    void connectLoop();
    // Reads frames from a connected stream until a stop request (returns) or
    // until something ends the connection (raises).
    void syncLoop(Stream& stream);
    // Reads one frame from its start id to its end id.
    void processTVXP(Stream& stream);

    uint32_t syncErrors = 0;      // frames that failed in a row on this connection
    uint32_t dataCount = 0;       // data elements read on this connection
    uint32_t reconnectCount = 0;  // attempts since the last productive connection
    uint32_t versionErrors = 0;   // bad version bytes on this connection
    uint32_t lastSendTime = 0;    // sender time of the previous "sndt"
    uint32_t lastLocalTime = 0;   // local time of the previous "sndt"; 0: none yet
    std::atomic<bool> stopRequested{false};  // set by Tovix::close
    Tovix* owner = nullptr;                  // set before the thread starts

private:
    void resetConnectionState();
    void waitBeforeReconnect();
    void attemptConnection();
    // Sends the stream request and reads the answer's head; returns true when
    // the server frames the stream as an HTTP chunked body.
    bool requestStream(Stream& stream);
    void findSyncMarker(Stream& stream);
    void giveUpAtSyncLimit();
    void countFailure();
    void storeData(std::string payload, uint32_t sendTime);
    void takeKey(const std::string& payload);
    void takeLifetime(const std::string& payload);
    // Traces an error and keeps its message for the status page.
    void noteError(const std::string& message);
    bool isBacklog(uint32_t sendTime);
    std::string skipBacklog(TVXP& reader, uint32_t& elements);
};

// The parts of a stream URL, parts of the URL itself:
// "http://host[:port]/<segment>/<hex channel id>?tip=tipHost[:tipPort]".
struct StreamUrlParts {
    std::string_view host;                    // one or more bytes, no ':' or '/'
    std::optional<std::string_view> port;     // one or more digits
    std::string_view path;                    // from the "/" before the segment to the end of the tip
    std::string_view channelId;               // one or more hex digits
    std::string_view tipHost;                 // one or more bytes, no ':' or '&'
    std::optional<std::string_view> tipPort;  // one or more digits
};

// Finds a stream URL in `url` as the pattern
//   http://([^:/]+)(:([0-9]+))?(/[^/]+/([0-9a-fA-F]+)\?tip=([^:&]+)(:([0-9]+))?)
// searches it: from the first "http://" where it matches; whatever follows
// the tip is not looked at.
std::optional<StreamUrlParts> matchStreamUrl(std::string_view url);

class Tovix {
public:
    // Parses the URL, creates the key store and starts the receive thread.
    // TovixException when the library refuses or the URL does not match;
    // ConvOverflowError for a port above 65535.
    explicit Tovix(const std::string& url);
    virtual ~Tovix();
    Tovix(const Tovix&) = delete;
    Tovix& operator=(const Tovix&) = delete;

    // Stops the receive thread and waits for it; later calls return at once.
    // Called by the handle's owner, one thread at a time.
    virtual void close();
    virtual uint32_t getLength();
    virtual std::string getData();
    virtual int32_t getLastError();
    virtual uint32_t getUpdateTime();
    // Kept for callers of the polling interface; they lock nothing.
    virtual void dataLock();
    virtual void dataUnlock();

    // The key store and the two addresses, as every TVXP reader gets them.
    ChannelParams channelParams();
    // A consistent picture of the handle for a reader on another thread; takes
    // `lock` once, briefly, and traces nothing.
    TovixStatus status();

    const std::string url;  // as given to the constructor
    RecvThread thread;
    TcpSocketEx* socket = nullptr;  // the receive thread's current connection, not owned; guarded by lock
    std::unique_ptr<KeyManager> keys;  // used only on the receive thread
    // The number of keys in `keys`, published by the receive thread after
    // every frame for readers on other threads.
    std::atomic<uint32_t> keyCount{0};
    uint16_t port = 80;
    std::string host;
    uint16_t tipPort = 7144;
    std::string tipHost;
    std::atomic<int32_t> lastError{0};
    uint32_t updateTime = 0;  // guarded by lock
    std::string path;
    std::string data;  // guarded by lock
    uint32_t storeTime = 0;   // local time at which `data` was stored; guarded by lock
    std::string lastMessage;  // the receive thread's newest error message; guarded by lock
    std::mutex lock;
    bool closed = false;  // touched only by the owner's thread in close
};

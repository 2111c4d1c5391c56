// Byte streams: reads of up to n bytes, exact reads, one-byte reads, exact and
// formatted writes, lines ending in CR, LF or CR LF, and little-endian
// integers. SocketStream reads a connection through a buffer that belongs to
// the stream object, so whatever it has read ahead is served to the next read
// of the same stream first. MemoryStream serves tests and fuzzers.
// A stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class KernelLane;
class Socket;

class Stream {
public:
    virtual ~Stream() = default;

    // Up to `size` bytes; 0 only at the end of the stream or for size 0.
    size_t read(char* buffer, size_t size);
    // Up to `size` bytes that the stream already holds, without waiting for
    // more; 0 when it holds none.
    size_t readBuffered(char* buffer, size_t size);
    // Exactly `size` bytes, or ReadException when the stream ends first.
    void readExact(char* buffer, size_t size);
    std::string readExact(size_t size);
    uint8_t readByte();
    uint16_t readUint16();  // little-endian
    uint32_t readUint32();  // little-endian

    // A line ended by CR, LF or CR LF, without its end. A CR is followed by a
    // look at the next byte, which stays in the stream unless it is LF.
    std::string readLineAny();

    // The bytes that the stream holds already, to be looked at in place and
    // then passed over with skipHeld: a reader of lines takes them by the
    // block instead of byte by byte. Empty when it holds none.
    std::string_view held();
    // Passes over `count` bytes of what held() gave.
    void skipHeld(size_t count) { skipHeldBytes(count); }
    // Whether a read would be served without waiting, from bytes held.
    bool holdsBytes() { return pushedBack_ >= 0 || !heldBytes().empty(); }

    // Until cleared, no read waits past `deadline` (monotonicMilliseconds), so
    // a peer that is still not done by then fails as a silent one does;
    // `timeoutMs` is the wait that applies again once cleared. A stream that
    // never waits has nothing to bound.
    virtual void setReadDeadline(uint64_t /*deadline*/, uint32_t /*timeoutMs*/) {}
    virtual void clearReadDeadline() {}

    // Moves up to `size` bytes of this stream on to `to` inside the kernel,
    // never through user space (kernel_copy.h): received and sent as read and
    // write would, their failures raised as read's and write's are. Returns
    // the bytes moved; 0 when it cannot be done now, and the caller then reads
    // and writes as usual, which also finds the stream's end: this stream
    // holds bytes read ahead (they go first), `to` writes no socket of its
    // own, the kernel refused a move of this stream (one that took nothing;
    // it is then never tried again on this stream), or the stream has ended.
    size_t moveTo(Stream& to, uint64_t size);
    // The halves of moveTo, for the streams that wrap another. Receives up to
    // `size` bytes into `lane`: 0 when this stream cannot (as for moveTo).
    size_t receiveIntoLane(KernelLane& lane, uint64_t size);
    // Whether sendLane can send a lane's bytes; sendLane sends all of them.
    virtual bool sendsLanes() { return false; }
    virtual void sendLane(KernelLane& /*lane*/) {}

    // All bytes, or the stream's write error.
    void write(const char* data, size_t size);
    void write(const std::string& data) { write(data.data(), data.size()); }
    void writeFormat(const char* fmt, ...) __attribute__((format(gnu_printf, 2, 3)));
    void writeUint16(uint16_t value);  // little-endian
    void writeUint32(uint32_t value);  // little-endian

protected:
    virtual size_t readSome(char* buffer, size_t size) = 0;
    virtual void writeAll(const char* data, size_t size) = 0;
    // What readBuffered serves after the pushed-back byte; a stream that holds
    // nothing ahead has nothing to give.
    virtual size_t takeBuffered(char*, size_t) { return 0; }
    // What held() shows after the pushed-back byte, and passing over it.
    virtual std::string_view heldBytes() { return {}; }
    virtual void skipHeldBytes(size_t) {}
    // What receiveIntoLane does after the pushed-back byte: nothing for a
    // stream that reads no socket.
    virtual size_t laneReceive(KernelLane&, uint64_t) { return 0; }

private:
    int pushedBack_ = -1;  // one byte looked at by readLineAny
};

// A stream over another stream that adds nothing but the typed reads and
// writes of Stream; it neither buffers nor closes its source.
class FilterStream : public Stream {
public:
    explicit FilterStream(Stream& source) : source_(source) {}

protected:
    size_t readSome(char* buffer, size_t size) override { return source_.read(buffer, size); }
    void writeAll(const char* data, size_t size) override { source_.write(data, size); }

private:
    Stream& source_;
};

// A stream over a connected socket; it does not own the socket. Each refill of
// the buffer is one receive; each write goes out with sends until all is gone.
// A read deadline lowers the socket's receive time-out to what is left of it
// (at least 1 ms) before each receive, and clearing it restores `timeoutMs`.
// Moves in the kernel go straight from its socket to the other stream's.
class SocketStream : public Stream {
public:
    explicit SocketStream(Socket& socket) : socket_(socket) {}

    void setReadDeadline(uint64_t deadline, uint32_t timeoutMs) override;
    void clearReadDeadline() override;
    bool sendsLanes() override;
    void sendLane(KernelLane& lane) override;

protected:
    size_t readSome(char* buffer, size_t size) override;
    void writeAll(const char* data, size_t size) override;
    size_t takeBuffered(char* buffer, size_t size) override;
    std::string_view heldBytes() override { return std::string_view(buffer_ + begin_, end_ - begin_); }
    void skipHeldBytes(size_t count) override { begin_ += count; }
    size_t laneReceive(KernelLane& lane, uint64_t size) override;

private:
    static constexpr size_t kBufferSize = 4096;
    void applyDeadline();

    Socket& socket_;
    uint64_t deadline_ = 0;          // 0: none
    uint32_t timeoutMs_ = 0;         // the socket's usual receive time-out
    uint32_t currentTimeoutMs_ = 0;  // what it is set to now
    char buffer_[kBufferSize];
    size_t begin_ = 0;
    size_t end_ = 0;
    bool laneRefused_ = false;  // the kernel refused a move: reads only from then on
};

// A stream over bytes in memory. Reads hand out at most `chunk` bytes at a
// time (0: no limit) so readers can be fed byte by byte; writes collect in
// `output()` and fail with WriteException beyond `writeLimit` bytes.
class MemoryStream : public Stream {
public:
    explicit MemoryStream(std::string input = std::string(), size_t chunk = 0)
        : input_(std::move(input)), chunk_(chunk) {}

    const std::string& output() const { return output_; }
    size_t remaining() const { return input_.size() - position_; }
    void setWriteLimit(size_t limit) { writeLimit_ = limit; }

protected:
    size_t readSome(char* buffer, size_t size) override;
    void writeAll(const char* data, size_t size) override;
    // Bytes in memory are all at hand: served as a read would serve them.
    size_t takeBuffered(char* buffer, size_t size) override { return readSome(buffer, size); }
    std::string_view heldBytes() override;
    void skipHeldBytes(size_t count) override { position_ += count; }

private:
    std::string input_;
    size_t chunk_;
    size_t position_ = 0;
    std::string output_;
    size_t writeLimit_ = SIZE_MAX;
};

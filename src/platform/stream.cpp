/*
 * Implements the shared reads and writes of Stream over hooks that each subclass fills in:
 * readSome, writeAll, takeBuffered, heldBytes, skipHeldBytes and laneReceive. One pushed-back
 * byte, left by readLineAny after a CR, comes before anything the subclass holds, so every public
 * read checks it first, and held, moveTo and receiveIntoLane do nothing while it waits.
 * SocketStream refills a 4096-byte buffer with one receive, bounds each receive by an optional
 * deadline, and moves bytes through a kernel lane until the kernel once refuses. MemoryStream
 * serves a string in optional chunks and caps what it collects.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/kernel_copy.h"
#include "platform/net.h"

size_t Stream::read(char* buffer, size_t size) {
    if (size == 0) return 0;
    // The pushed-back byte is handed out alone, even when more is asked for, so the caller gets it
    // before any byte the subclass holds.
    if (pushedBack_ >= 0) {
        buffer[0] = static_cast<char>(pushedBack_);
        pushedBack_ = -1;
        return 1;
    }
    return readSome(buffer, size);
}

size_t Stream::readBuffered(char* buffer, size_t size) {
    if (size == 0) return 0;
    if (pushedBack_ >= 0) {
        buffer[0] = static_cast<char>(pushedBack_);
        pushedBack_ = -1;
        // After the pushed-back byte, the rest is filled only from what the subclass already
        // holds, so nothing waits.
        return 1 + takeBuffered(buffer + 1, size - 1);
    }
    return takeBuffered(buffer, size);
}

// A pushed-back byte comes first: nothing is shown until a read has taken it.
std::string_view Stream::held() {
    if (pushedBack_ >= 0) return {};
    return heldBytes();
}

void Stream::readExact(char* buffer, size_t size) {
    size_t done = 0;
    // Reads are joined until `size` bytes are in; a 0 from read means the stream ended first. For
    // example, 3 bytes and then the end, with 4 asked for, throw. A size of 0 returns at once.
    while (done < size) {
        size_t got = read(buffer + done, size - done);
        if (got == 0) throw ReadException("Stream.readExact() Not enough data.");
        done += got;
    }
}

std::string Stream::readExact(size_t size) {
    std::string data(size, '\0');
    readExact(data.data(), size);
    return data;
}

uint8_t Stream::readByte() {
    char byte;
    readExact(&byte, 1);
    return static_cast<uint8_t>(byte);
}

uint16_t Stream::readUint16() {
    unsigned char bytes[2];
    readExact(reinterpret_cast<char*>(bytes), 2);
    // Little-endian: the bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t Stream::readUint32() {
    unsigned char bytes[4];
    readExact(reinterpret_cast<char*>(bytes), 4);
    // Each byte is widened to 32 bits before its shift, so the shift by 24 stays within an
    // unsigned word.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

std::string Stream::readLineAny() {
    std::string line;
    for (;;) {
        // A stream that ends before any line end throws ReadException from readByte, and the bytes
        // gathered so far are dropped.
        char byte = static_cast<char>(readByte());
        if (byte == '\n') return line;
        if (byte == '\r') {
            // One more byte is read to see whether the CR begins a CR LF. If it does not, that
            // byte is kept in pushedBack_ for the next read. If the stream ends right after the
            // CR, this readByte throws.
            char next = static_cast<char>(readByte());
            if (next != '\n') pushedBack_ = static_cast<unsigned char>(next);
            return line;
        }
        line.push_back(byte);
    }
}

size_t Stream::moveTo(Stream& to, uint64_t size) {
    // The pushed-back byte must reach `to` first through an ordinary read and write, so nothing
    // moves while it waits; a 0 sends the caller back to those.
    if (pushedBack_ >= 0 || size == 0 || !to.sendsLanes()) return 0;
    KernelLane lane;
    size_t got = receiveIntoLane(lane, size);
    if (got > 0) to.sendLane(lane);
    return got;
}

size_t Stream::receiveIntoLane(KernelLane& lane, uint64_t size) {
    if (pushedBack_ >= 0 || size == 0) return 0;
    return laneReceive(lane, size);
}

void Stream::write(const char* data, size_t size) {
    if (size > 0) writeAll(data, size);
}

void Stream::writeFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // vsnprintf with a null buffer only measures the text. A copy of args is used because a
    // va_list cannot be walked twice. The second call writes length + 1 bytes with the NUL, which
    // write leaves out; an empty text or a negative length writes nothing.
    int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (length > 0) {
        std::vector<char> text(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, args);
        write(text.data(), static_cast<size_t>(length));
    }
    va_end(args);
}

void Stream::writeUint16(uint16_t value) {
    // Little-endian: 0x1234 goes out as 0x34 then 0x12.
    char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    write(bytes, 2);
}

void Stream::writeUint32(uint32_t value) {
    char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                     static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
    write(bytes, 4);
}

namespace {
// A deadline is applied only once it is this much nearer than the time-out in
// force, so the first receive after setting it costs no extra system call.
constexpr uint64_t kDeadlineSlackMs = 100;
}  // namespace

void SocketStream::setReadDeadline(uint64_t deadline, uint32_t timeoutMs) {
    deadline_ = deadline;
    timeoutMs_ = timeoutMs;
    // The socket is taken to be at `timeoutMs` now; it is lowered only later, by applyDeadline
    // before a receive.
    currentTimeoutMs_ = timeoutMs;
}

void SocketStream::clearReadDeadline() {
    // The socket is set back only when applyDeadline has lowered it.
    if (deadline_ != 0 && currentTimeoutMs_ != timeoutMs_) {
        socket_.setReceiveTimeout(timeoutMs_);
    }
    deadline_ = 0;
}

void SocketStream::applyDeadline() {
    if (deadline_ == 0) return;
    uint64_t now = monotonicMilliseconds();
    // A deadline already past still gives a time-out of 1 ms.
    uint64_t left = deadline_ > now ? deadline_ - now : 1;
    // Example: current 5000 ms with 4950 left: 5050 is not below 5000, so nothing changes; with
    // 300 left, 400 < 5000 and the socket is set to 300. While a deadline is set, the time-out
    // only goes down.
    if (left + kDeadlineSlackMs < currentTimeoutMs_) {
        currentTimeoutMs_ = static_cast<uint32_t>(left);
        socket_.setReceiveTimeout(currentTimeoutMs_);
    }
}

size_t SocketStream::readSome(char* buffer, size_t size) {
    if (begin_ == end_) {
        applyDeadline();
        // A request at least the buffer's size is received straight into the caller's buffer, with
        // no copy.
        if (size >= kBufferSize) {
            std::ptrdiff_t got = socket_.receive(buffer, size);
            if (got < 0) throw ReadException("SocketStream.read() Receive failed.");
            return static_cast<size_t>(got);
        }
        std::ptrdiff_t got = socket_.receive(buffer_, kBufferSize);
        if (got < 0) throw ReadException("SocketStream.read() Receive failed.");
        begin_ = 0;
        end_ = static_cast<size_t>(got);
        // A receive of 0 bytes is the peer's end, and read passes that 0 on.
        if (end_ == 0) return 0;
    }
    return takeBuffered(buffer, size);
}

size_t SocketStream::takeBuffered(char* buffer, size_t size) {
    // Serves only what remains in the buffer, 0 when it is empty; it never receives.
    size_t count = std::min(size, end_ - begin_);
    std::memcpy(buffer, buffer_ + begin_, count);
    begin_ += count;
    return count;
}

void SocketStream::writeAll(const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        std::ptrdiff_t sent = socket_.send(data + done, size - done);
        // A send of 0 bytes counts as a failure too, so the loop cannot turn without progress.
        if (sent <= 0) throw WriteException("SocketStream.write() Send failed.");
        done += static_cast<size_t>(sent);
    }
}

bool SocketStream::sendsLanes() { return kernelCopyAvailable(); }

// The failure of a receive into the lane is checked as a receive's is. A
// refusal took nothing from the socket: the stream keeps to its reads from
// then on.
size_t SocketStream::laneReceive(KernelLane& lane, uint64_t size) {
    // Bytes read ahead into the buffer must go first, and a refusal is final, so both give 0 and
    // the caller reads instead.
    if (begin_ != end_ || laneRefused_) return 0;
    applyDeadline();
    // The size is clamped to SIZE_MAX so it fits size_t where that type is narrower than 64 bits.
    std::ptrdiff_t got = lane.fill(socket_, static_cast<size_t>(std::min<uint64_t>(size, SIZE_MAX)));
    if (got >= 0) return static_cast<size_t>(got);
    if (lane.refused()) {
        laneRefused_ = true;
        return 0;
    }
    socket_.checkReceived(-1);
    throw ReadException("SocketStream.read() Receive failed.");
}

// A socket that refuses the lane's bytes gets them through user space.
void SocketStream::sendLane(KernelLane& lane) {
    // A drain that moves nothing is either a failure, raised as a write error, or a refusal. After
    // a refusal, the bytes still in the lane are taken back out in 4096-byte blocks and written
    // with writeAll.
    while (lane.pending() > 0) {
        if (lane.drain(socket_) > 0) continue;
        if (!lane.refused()) {
            socket_.checkSent(-1);
            throw WriteException("SocketStream.write() Send failed.");
        }
        char block[4096];
        while (size_t got = lane.takeBack(block, sizeof block)) writeAll(block, got);
        return;
    }
}

// No more at once than a read would hand out.
std::string_view MemoryStream::heldBytes() {
    size_t count = input_.size() - position_;
    // readSome copies min(size, this), so it too hands out at most chunk_ bytes: with chunk 1 and
    // the input "ab", each read gives one byte.
    if (chunk_ > 0) count = std::min(count, chunk_);
    return std::string_view(input_.data() + position_, count);
}

size_t MemoryStream::readSome(char* buffer, size_t size) {
    size_t count = std::min(size, heldBytes().size());
    std::memcpy(buffer, input_.data() + position_, count);
    position_ += count;
    return count;
}

void MemoryStream::writeAll(const char* data, size_t size) {
    // Past the limit, the bytes that fit are kept before the throw: with a limit of 5 and 3 held,
    // a write of 4 keeps 2 more and then throws.
    if (output_.size() + size > writeLimit_) {
        output_.append(data, writeLimit_ - output_.size());
        throw WriteException("MemoryStream.write() Stream is full.");
    }
    output_.append(data, size);
}

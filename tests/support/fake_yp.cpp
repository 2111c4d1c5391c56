/*
 * Builds the HTTP answers of a fake YP and serves them: answerFor turns a mode and the content
 * into exact bytes, using zlib for real raw-deflate and gzip data and cutting copies of it for the
 * broken modes. serve reads one request head, records it and snapshots mode, answer and the
 * hold-open flag under the mutex, so a setter called from a test thread applies to whole requests
 * only. It then sends the answer, or in silent mode only waits.
 */
#include "support/fake_yp.h"

#include <zlib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "http/http_get.h"
#include "platform/inflate.h"

namespace fake {

namespace {

// Writes little-endian, as the gzip trailer needs: 0x01020304 becomes the bytes 04 03 02 01.
void appendUint32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Feeds `chunk` to the deflater `times` times and finishes the stream.
std::string deflateRepeated(const std::string& chunk, size_t times) {
    z_stream z{};
    // Negative window bits make zlib write raw deflate data with no zlib header or checksum;
    // gzipMember adds the gzip framing itself.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out;
    char buffer[65536];
    // Runs times + 1 rounds: each of the first `times` feeds the whole chunk, the last feeds
    // nothing and finishes; deflateRaw passes 1.
    for (size_t i = 0; i <= times; ++i) {
        bool last = i == times;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        z.avail_in = last ? 0 : static_cast<uInt>(chunk.size());
        int rc;
        // Drains while deflate fills the whole buffer, and on the last round until it reports the
        // stream end, since Z_FINISH may take several calls.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    return out;
}

std::string gzipHeader(const std::string& fileName) {
    std::string header = {static_cast<char>(gzip::kId1), static_cast<char>(gzip::kId2),
                          static_cast<char>(gzip::kMethodDeflate),
                          static_cast<char>(fileName.empty() ? 0 : gzip::kFlagName)};
    header.append(4, '\0');  // modification time
    header.push_back('\0');  // extra flags
    header.push_back('\3');  // operating system: Unix
    // size() + 1 also copies the NUL that c_str ends with, which terminates the name field.
    if (!fileName.empty()) header.append(fileName.c_str(), fileName.size() + 1);
    return header;
}

// Waits until the peer closes its side (or `timeoutMs` passes); true on close.
bool waitForPeerClose(RawSocket socket, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!waitReadable(socket, static_cast<int>(left.count()))) continue;
        // Zero or a negative result, an orderly close or an error, counts as the close.
        if (receiveSome(socket, buffer, sizeof buffer) <= 0) return true;
    }
}

const char* kOk = "HTTP/1.0 200 OK";
const char* kTextPlain = "Content-Type: text/plain";

std::string lengthHeader(size_t length) { return "Content-Length: " + std::to_string(length); }

std::string gzipAnswer(const std::string& body) {
    return httpAnswer(kOk, {kTextPlain, "Content-Encoding: gzip", lengthHeader(body.size())}, body);
}

}  // namespace

std::string deflateRaw(const std::string& data) { return deflateRepeated(data, 1); }

std::string gzipMember(const std::string& data, const std::string& fileName, bool badCrc) {
    std::string member = gzipHeader(fileName) + deflateRaw(data);
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                               static_cast<uInt>(data.size())));
    // The trailer is the CRC-32 and then the data length, both little-endian; badCrc flips every
    // bit of the CRC so it can never match.
    appendUint32(member, badCrc ? ~crc : crc);
    appendUint32(member, static_cast<uint32_t>(data.size()));
    return member;
}

const std::string& gzipBomb() {
    static const std::string bomb = [] {
        constexpr size_t kChunk = 1 << 20;
        // One chunk more than the limit: were kMaxInflatedSize 64 MiB, 65 chunks of 1 MiB zeros
        // would inflate to 65 MiB, while zeros compress into a small member.
        size_t chunks = kMaxInflatedSize / kChunk + 1;
        std::string member = gzipHeader(std::string()) + deflateRepeated(std::string(kChunk, '\0'), chunks);
        appendUint32(member, 0);
        appendUint32(member, static_cast<uint32_t>(chunks * kChunk));
        return member;
    }();
    return bomb;
}

std::string httpAnswer(const std::string& statusLine, const std::vector<std::string>& headerLines,
                       const std::string& body) {
    std::string answer = statusLine + "\r\n";
    for (const auto& line : headerLines) answer += line + "\r\n";
    return answer + "\r\n" + body;
}

std::string FakeYp::answerFor(Mode mode, const std::string& content) {
    switch (mode) {
        case Mode::kPlain:
            return httpAnswer(kOk, {kTextPlain, lengthHeader(content.size())}, content);
        case Mode::kGzip:
            return gzipAnswer(gzipMember(content));
        case Mode::kGzipWithName:
            return gzipAnswer(gzipMember(content, "index.txt"));
        case Mode::kNoContentLength:
            return httpAnswer(kOk, {kTextPlain}, content);
        case Mode::kTruncated:
            // Promises 100 bytes more than the body, so the reader meets the close before
            // Content-Length is reached.
            return httpAnswer(kOk, {kTextPlain, lengthHeader(content.size() + 100)}, content);
        case Mode::kNotFound:
            // 22 is the length of the HTML body below.
            return httpAnswer("HTTP/1.0 404 Not Found", {"Content-Type: text/html", lengthHeader(22)},
                              "<html>Not Found</html>");
        case Mode::kMalformedStatus:
            return httpAnswer("HTTP/1.0 200", {kTextPlain}, content);
        case Mode::kHeaderWithoutColon:
            return httpAnswer(kOk, {"Content-Type text/plain"}, content);
        case Mode::kLongLine:
            return httpAnswer(kOk, {kTextPlain, "X-Filler: " + std::string(5000, 'a')}, content);
        case Mode::kBadGzipHeader: {
            std::string member = gzipMember(content);
            // Overwrites the second magic byte of the gzip header.
            member[1] = '\x9D';
            return gzipAnswer(member);
        }
        case Mode::kTruncatedDeflate: {
            std::string member = gzipMember(content);
            // Without a file name the header is only the fixed part, so this is the deflate data
            // before the 8-byte trailer; half of it is kept, e.g. 20 of 40 bytes.
            size_t deflateSize = member.size() - gzip::kFixedHeaderSize - 8;
            return gzipAnswer(member.substr(0, gzip::kFixedHeaderSize + deflateSize / 2));
        }
        case Mode::kGzipBomb:
            return gzipAnswer(gzipBomb());
        case Mode::kPartialHead:
            // A status line and a cut-off header line with no empty line, so the head never ends.
            return std::string(kOk) + "\r\nContent-Ty";
        // These send no computed bytes: serve sends the stored text for kScripted and nothing for
        // kSilent.
        case Mode::kSilent:
        case Mode::kScripted:
            break;
    }
    return std::string();
}

FakeYp::FakeYp(std::string content, Mode mode)
    : content_(std::move(content)), mode_(mode), server_([this](Connection& connection) { serve(connection); }) {}

void FakeYp::setContent(std::string content) {
    std::lock_guard<std::mutex> guard(mutex_);
    content_ = std::move(content);
}

void FakeYp::setMode(Mode mode) {
    std::lock_guard<std::mutex> guard(mutex_);
    mode_ = mode;
}

// Also switches the mode, so after a setMode to another mode the stored bytes are unused until the
// mode is kScripted again.
void FakeYp::setScripted(std::string answer) {
    std::lock_guard<std::mutex> guard(mutex_);
    scripted_ = std::move(answer);
    mode_ = Mode::kScripted;
}

void FakeYp::setHoldOpen(bool holdOpen) {
    std::lock_guard<std::mutex> guard(mutex_);
    holdOpen_ = holdOpen;
}

std::string FakeYp::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

std::vector<std::string> FakeYp::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bool FakeYp::waitForClientCloses(int count, int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (clientCloses() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void FakeYp::serve(Connection& connection) {
    std::string head;
    // A connection that ends before a full head is neither recorded nor counted.
    if (!connection.readUntil("\r\n\r\n", &head)) return;
    Mode mode;
    std::string answer;
    bool holdOpen;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(head);
        mode = mode_;
        answer = mode == Mode::kScripted ? scripted_ : answerFor(mode, content_);
        holdOpen = holdOpen_;
    }
    // Counted after the head is recorded, so once requestCount() reaches n, requests() holds at
    // least n heads.
    requestCount_.fetch_add(1);
    if (mode == Mode::kSilent) {
        // Until the client gives up or the server stops.
        waitForPeerClose(connection.socket(), 120000);
        return;
    }
    connection.send(answer);
    // Only closes seen within 5 s are counted; a client still connected then is not.
    if (holdOpen && waitForPeerClose(connection.socket(), 5000)) clientCloses_.fetch_add(1);
}

}  // namespace fake

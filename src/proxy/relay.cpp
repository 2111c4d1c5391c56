#include "proxy/relay.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "proxy/request_line.h"
#include "proxy/server_thread.h"
#include "tovix/socket.h"

namespace {


// A sink for bodies that are read only to be dropped.
class NullStream : public Stream {
protected:
    size_t readSome(char*, size_t) override { return 0; }
    void writeAll(const char*, size_t) override {}
};

// Notes the bodies held during one relay and, once the relay is over however
// it ended, gives their memory back when one of them was larger than the relay
// buffer. Declared before the bodies, so that it goes after them.
class HeldMemory {
public:
    HeldMemory() = default;
    HeldMemory(const HeldMemory&) = delete;
    HeldMemory& operator=(const HeldMemory&) = delete;
    ~HeldMemory() {
        if (large_) returnFreeMemory();
    }
    void note(const std::string& held) { large_ = large_ || held.capacity() > kRelayBufferSize; }

private:
    bool large_ = false;
};

// Copies exactly `length` bytes. A sender that stops short ends the relay: the
// receiver is left with a short body, never with bytes made up here.
void copyBody(Stream& from, Stream& to, uint64_t length, RelayBuffer& buffer) {
    while (length > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length));
        size_t got = from.read(buffer.data(), want);
        if (got == 0) throw ReadException("copyBody() The body ended early.");
        to.write(buffer.data(), got);
        length -= got;
    }
}

// Writes `head` together with the first bytes of a body of `length` that
// `from` already holds, then copies the rest of the body as it arrives.
void sendHeadAndBody(Stream& from, Stream& to, std::string head, uint64_t length, RelayBuffer& buffer) {
    size_t first = from.readBuffered(buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), length)));
    head.append(buffer.data(), first);
    to.write(head);
    copyBody(from, to, length - first, buffer);
}

// Copies until the sender closes. A reset or a time-out is no end here: it
// fails the relay, so the receiver is not told that a cut body was whole.
void copyToClose(Stream& from, Stream& to, RelayBuffer& buffer) {
    while (size_t got = readOrEnd(from, buffer.data(), buffer.size(), BodyEnd::kOrderlyCloseOnly)) {
        to.write(buffer.data(), got);
    }
}

// Opens the upstream connection, trying each address of the host in turn
// within the connection time-out, which then bounds every receive and send.
void connectUpstream(std::unique_ptr<TcpSocketEx>& upstream, const RequestRoute& route) {
    upstream = connectTcp(route.host, route.port, kConnectionTimeoutMs);
}

// A POST body without a length, read whole before anything goes upstream so
// that the head can carry its length. Empty for every other request.
std::string holdRequestBody(Stream& client, const ClientRequest& request, HeldMemory& memory) {
    std::string held;
    if (request.body.kind != BodyFraming::Kind::kToClose) return held;
    bool ended = readBodyToEnd(client, held, kHeldRequestLimit, BodyEnd::kOrderlyCloseOnly);
    memory.note(held);
    if (!ended) throw StreamException("ServerThread.run() Request body is too large.");
    return held;
}

// The head and body of the request, upstream: a declared body is copied as it
// arrives, a held one (`held`) goes with the head.
void sendRequest(Stream& client, Stream& upstream, ClientRequest& request, const std::string& held,
                 RelayBuffer& buffer) {
    bool declared = request.body.kind == BodyFraming::Kind::kLength;
    uint64_t length = declared ? request.body.length : held.size();
    request.headers[kContentLength] = std::to_string(length);
    std::string head = formatHead(request.startLine, request.headers);
    if (declared) {
        sendHeadAndBody(client, upstream, std::move(head), length, buffer);
    } else {
        upstream.write(head + held);
    }
}

// Reads answer heads until the final one, relaying each interim answer at once.
void readFinalAnswerHead(Stream& upstream, Stream& client, std::string& statusLine, HeaderMap& headers) {
    for (;;) {
        readMessageHead(upstream, "(2)", statusLine, headers);
        if (!isInterimAnswer(statusLine)) return;
        client.write(formatHead(statusLine, headers));
    }
}

// An answer without a length: held, and sent with its length, when it ends
// within `heldAnswerLimit`; else its head goes out as received and the rest is
// streamed until the upstream closes.
void sendAnswerToClose(Stream& upstream, Stream& client, const std::string& statusLine, HeaderMap& headers,
                       RelayBuffer& buffer, size_t heldAnswerLimit, HeldMemory& memory) {
    std::string held;
    bool ended = readBodyToEnd(upstream, held, heldAnswerLimit, BodyEnd::kOrderlyCloseOnly);
    memory.note(held);
    if (ended) headers[kContentLength] = std::to_string(held.size());
    client.write(formatHead(statusLine, headers) + held);
    if (!ended) copyToClose(upstream, client, buffer);
}

// Writes the final answer's head and relays its body as `framing` says.
void sendAnswer(Stream& upstream, Stream& client, const std::string& statusLine, HeaderMap& headers,
                const BodyFraming& framing, RelayBuffer& buffer, size_t heldAnswerLimit, HeldMemory& memory) {
    switch (framing.kind) {
        case BodyFraming::Kind::kBodiless:
            client.write(formatHead(statusLine, headers));
            return;
        case BodyFraming::Kind::kNone:
            headers[kContentLength] = "0";
            client.write(formatHead(statusLine, headers));
            return;
        case BodyFraming::Kind::kLength:
            headers[kContentLength] = std::to_string(framing.length);
            sendHeadAndBody(upstream, client, formatHead(statusLine, headers), framing.length, buffer);
            return;
        case BodyFraming::Kind::kToClose:
            sendAnswerToClose(upstream, client, statusLine, headers, buffer, heldAnswerLimit, memory);
            return;
    }
}

}  // namespace

void readMessageHead(Stream& stream, const char* which, std::string& startLine, HeaderMap& headers) {
    try {
        httpGetHead(stream, startLine, headers);
    } catch (const HttpException& error) {
        throw StreamException(std::string("ServerThread.run() httpGetRaw error. ") + which + " " +
                              error.message());
    }
}

void discardRequestBody(Stream& client, const ClientRequest& request, RelayBuffer& buffer) {
    NullStream sink;
    if (request.body.kind == BodyFraming::Kind::kLength) copyBody(client, sink, request.body.length, buffer);
    if (request.body.kind == BodyFraming::Kind::kToClose) copyToClose(client, sink, buffer);
}

void relayRequest(SocketStream& client, ClientRequest& request, const RequestRoute& route,
                  std::unique_ptr<TcpSocketEx>& upstream, RelayBuffer& buffer) {
    HeldMemory memory;
    request.headers["Connection"] = "close";
    std::string held = holdRequestBody(client, request, memory);
    connectUpstream(upstream, route);
    SocketStream upstreamStream(*upstream);
    sendRequest(client, upstreamStream, request, held, buffer);
    // Every head of the answer must arrive within the deadline.
    upstreamStream.setReadDeadline(monotonicMilliseconds() + kHeadDeadlineMs, kConnectionTimeoutMs);
    relayAnswer(upstreamStream, client, route.method, buffer);
}

void relayAnswer(Stream& upstream, Stream& client, const std::string& requestMethod, RelayBuffer& buffer,
                 size_t heldAnswerLimit) {
    HeldMemory memory;
    std::string statusLine;
    HeaderMap headers;
    readFinalAnswerHead(upstream, client, statusLine, headers);
    upstream.clearReadDeadline();
    BodyFraming framing = answerFraming(requestMethod, statusLine, headers);
    sendAnswer(upstream, client, statusLine, headers, framing, buffer, heldAnswerLimit, memory);
}

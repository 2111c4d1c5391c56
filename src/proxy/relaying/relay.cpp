#include "proxy/relaying/relay.h"

#include <algorithm>

#include "http/chunked_copy.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "proxy/relaying/held_budget.h"
#include "proxy/reply.h"
#include "proxy/request_line.h"
#include "tovix/socket.h"

namespace {

// A sink for bodies that are read only to be dropped.
class NullStream : public Stream {
protected:
    size_t readSome(char*, size_t) override { return 0; }
    void writeAll(const char*, size_t) override {}
};

// The client's stream as the answer path writes it: notes whether any byte of
// an answer has gone out, after which no error answer may follow.
class AnswerSink : public Stream {
public:
    explicit AnswerSink(Stream& client) : client_(client) {}
    bool started() const { return started_; }

protected:
    size_t readSome(char* buffer, size_t size) override { return client_.read(buffer, size); }
    void writeAll(const char* data, size_t size) override {
        started_ = true;
        client_.write(data, size);
    }

public:
    // A body moved in the kernel follows its head, which has marked the start.
    bool sendsLanes() override { return client_.sendsLanes(); }
    void sendLane(KernelLane& lane) override { client_.sendLane(lane); }

private:
    Stream& client_;
    bool started_ = false;
};

// The upstream's stream as the answer's body is read from it: a reset or a
// time-out (any receive failure but the orderly close) cuts the answer.
class AnswerSource : public Stream {
public:
    explicit AnswerSource(Stream& upstream) : upstream_(upstream) {}

protected:
    size_t readSome(char* buffer, size_t size) override {
        return cutOnFailure([&] { return upstream_.read(buffer, size); });
    }
    size_t laneReceive(KernelLane& lane, uint64_t size) override {
        return cutOnFailure([&] { return upstream_.receiveIntoLane(lane, size); });
    }
    size_t takeBuffered(char* buffer, size_t size) override { return upstream_.readBuffered(buffer, size); }
    void writeAll(const char* data, size_t size) override { upstream_.write(data, size); }

private:
    template <typename Receive>
    static size_t cutOnFailure(Receive receive) {
        try {
            return receive();
        } catch (const ConnectionClosedException&) {
            throw;
        } catch (const SocketException& error) {
            throw AnswerCutException(error.message());
        }
    }

    Stream& upstream_;
};

// Notes the bodies held during one relay and their share of the held-body
// budget. Once the relay is over however it ended, it gives their memory back
// to the system when one of them was larger than the relay buffer, and their
// share back to the budget. Declared before the bodies, so that it goes after
// them.
class HeldMemory {
public:
    HeldMemory() = default;
    HeldMemory(const HeldMemory&) = delete;
    HeldMemory& operator=(const HeldMemory&) = delete;
    ~HeldMemory() {
        if (large_) returnFreeMemory();
    }
    void note(const std::string& held) { large_ = large_ || held.capacity() > kRelayBufferSize; }
    MemoryReservation& reservation() { return reservation_; }

private:
    bool large_ = false;
    MemoryReservation reservation_{heldBudget};
};

// A rest of a body shorter than this is copied, not moved in the kernel: two
// system calls either way, and so few bytes cost less to copy than the pipe's
// bookkeeping.
constexpr uint64_t kLeastKernelMove = 16 * 1024;

// Copies exactly `length` bytes, in the kernel where both streams can. A
// sender that stops short ends the relay: the receiver is left with a short
// body, never with bytes made up here.
void copyBody(Stream& from, Stream& to, uint64_t length, RelayBuffer& buffer) {
    while (length > 0) {
        if (size_t moved = length >= kLeastKernelMove ? from.moveTo(to, length) : 0) {
            length -= moved;
            continue;
        }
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

// Copies until the sender closes, in the kernel where both streams can. A
// reset or a time-out is no end here: it fails the relay, so the receiver is
// not told that a cut body was whole.
void copyToClose(Stream& from, Stream& to, RelayBuffer& buffer) {
    for (;;) {
        if (from.moveTo(to, buffer.size()) > 0) continue;
        size_t got = readOrEnd(from, buffer.data(), buffer.size(), BodyEnd::kOrderlyCloseOnly);
        if (got == 0) return;
        to.write(buffer.data(), got);
    }
}

// Writes `head`, then relays a body framed as `framing` says, as it arrives.
void sendStreamedMessage(Stream& from, Stream& to, const std::string& head, const BodyFraming& framing,
                         RelayBuffer& buffer) {
    switch (framing.kind) {
        case BodyFraming::Kind::kLength:
            sendHeadAndBody(from, to, head, framing.length, buffer);
            return;
        case BodyFraming::Kind::kChunked:
            to.write(head);
            copyChunkedBody(from, to, buffer);
            return;
        case BodyFraming::Kind::kToClose:
            to.write(head);
            copyToClose(from, to, buffer);
            return;
        case BodyFraming::Kind::kNone:
        case BodyFraming::Kind::kBodiless:
            to.write(head);
            return;
    }
}

// Opens the upstream connection, trying each address of the host in turn
// within the connection time-out, which then bounds every receive and send.
void connectUpstream(std::unique_ptr<TcpSocketEx>& upstream, const RequestRoute& route) {
    upstream = connectTcp(route.host, route.port, kConnectionTimeoutMs);
}

// A POST body without a length, read whole before anything goes upstream so
// that the head can carry its length. Empty for every other request. One that
// would pass the held-body budget ends like one past its limit.
std::string holdRequestBody(Stream& client, const ClientRequest& request, HeldMemory& memory) {
    std::string held;
    if (request.body.kind != BodyFraming::Kind::kToClose) return held;
    bool ended = readHeldBody(client, held, kHeldRequestLimit, memory.reservation()) == HeldRead::kEnded;
    memory.note(held);
    if (!ended) throw StreamException("ServerThread.run() Request body is too large.");
    return held;
}

// The fields of a relayed answer: without the hop-by-hop ones, and with the
// "Connection: close" of this proxy where the upstream spoke of its connection.
void prepareAnswerFields(HeaderFields& headers) {
    bool spokeOfConnection = headers.has("Connection");
    removeHopByHopFields(headers);
    if (spokeOfConnection) headers.add("Connection", "close");
}

// An interim answer goes to the client at once.
void relayInterimAnswer(Stream& client, const std::string& statusLine, HeaderFields& headers) {
    prepareAnswerFields(headers);
    client.write(formatHead(statusLine, headers));
}

// Reads answer heads until the final one, relaying each interim answer at once.
void readFinalAnswerHead(Stream& upstream, Stream& client, std::string& statusLine, HeaderFields& headers) {
    for (;;) {
        readMessageHead(upstream, "(2)", statusLine, headers);
        if (!isInterimAnswer(statusLine)) return;
        relayInterimAnswer(client, statusLine, headers);
    }
}

// An answer without a length: held, and sent with its length, when it ends
// within `heldAnswerLimit` and the held-body budget; else its head goes out as
// received and the rest is streamed until the upstream closes.
void sendAnswerToClose(Stream& upstream, Stream& client, const std::string& statusLine, HeaderFields& headers,
                       RelayBuffer& buffer, size_t heldAnswerLimit, HeldMemory& memory) {
    std::string held;
    bool ended = readHeldBody(upstream, held, heldAnswerLimit, memory.reservation()) == HeldRead::kEnded;
    memory.note(held);
    if (ended) headers.set(kContentLength, std::to_string(held.size()));
    writeHeadAndBody(client, formatHead(statusLine, headers), held);
    if (!ended) copyToClose(upstream, client, buffer);
}

// The final answer's framing; a conflict is a malformed answer.
BodyFraming finalAnswerFraming(const std::string& requestMethod, const std::string& statusLine,
                               const HeaderFields& headers) {
    try {
        return answerFraming(requestMethod, statusLine, headers);
    } catch (const FramingConflictException& error) {
        throw MalformedHeadException("ServerThread.run() httpGetRaw error. (2) " + error.message());
    }
}

// Writes the final answer, whose head has been read, and relays its body.
void sendFinalAnswer(Stream& upstream, Stream& client, const std::string& requestMethod,
                     const std::string& statusLine, HeaderFields& headers, RelayBuffer& buffer,
                     size_t heldAnswerLimit) {
    HeldMemory memory;
    BodyFraming framing = finalAnswerFraming(requestMethod, statusLine, headers);
    prepareAnswerFields(headers);
    AnswerSource source(upstream);
    try {
        if (framing.kind == BodyFraming::Kind::kToClose) {
            sendAnswerToClose(source, client, statusLine, headers, buffer, heldAnswerLimit, memory);
        } else {
            sendStreamedMessage(source, client, formatHead(statusLine, headers), framing, buffer);
        }
    } catch (const ChunkedFramingException& error) {
        throw AnswerCutException(error.message());
    } catch (const ConnectionClosedException& error) {
        if (framing.kind == BodyFraming::Kind::kChunked) throw AnswerCutException(error.message());
        throw;
    }
}

// Thrown out of the request body's copy when the upstream gives its final
// answer before the body is all sent.
struct EarlyFinalAnswer {};

// The client's stream as the request body is read from it. Before each wait
// for more of the body, the upstream is watched as well: an interim answer is
// relayed at once (the "100 Continue" a client may wait for), a final answer
// ends the copy with EarlyFinalAnswer, its head kept here.
class WatchedRequestBody : public Stream {
public:
    WatchedRequestBody(Socket& clientSocket, Stream& client, Socket& upstreamSocket, Stream& upstream,
                       Stream& answerSink)
        : clientSocket_(clientSocket), client_(client), upstreamSocket_(upstreamSocket), upstream_(upstream),
          answerSink_(answerSink) {}

    // Waits until the client sends more or the upstream answers finally.
    void waitForBodyOrAnswer() {
        for (;;) {
            SocketPoll watched[2] = {{&clientSocket_, kPollReadable}, {&upstreamSocket_, kPollReadable}};
            int ready = Socket::pollSockets(watched, 2, kConnectionTimeoutMs);
            if (ready <= 0 || ((watched[0].revents | watched[1].revents) & kPollClosed) != 0) {
                clientFailed_ = true;  // a client silent for the whole time-out
                throw SocketException("SocketEx.receive() error.", 0);
            }
            if (watched[1].revents == 0) return;
            readMessageHead(upstream_, "(2)", statusLine_, headers_);
            if (!isInterimAnswer(statusLine_)) throw EarlyFinalAnswer();
            relayInterimAnswer(answerSink_, statusLine_, headers_);
        }
    }
    // Whether reading from the client failed: the request broke off there,
    // not at the upstream.
    bool clientFailed() const { return clientFailed_; }
    std::string statusLine_;
    HeaderFields headers_;

protected:
    size_t readSome(char* buffer, size_t size) override {
        size_t got = client_.readBuffered(buffer, size);
        if (got > 0) return got;
        return receiveAfterWait([&] { return client_.read(buffer, size); });
    }
    // Bytes the client stream holds go first, by readSome.
    size_t laneReceive(KernelLane& lane, uint64_t size) override {
        if (client_.holdsBytes()) return 0;
        return receiveAfterWait([&] { return client_.receiveIntoLane(lane, size); });
    }
    size_t takeBuffered(char* buffer, size_t size) override { return client_.readBuffered(buffer, size); }
    void writeAll(const char* data, size_t size) override { client_.write(data, size); }

private:
    // Waits for the body or the answer, then receives from the client; a
    // failure there is the client's.
    template <typename Receive>
    size_t receiveAfterWait(Receive receive) {
        waitForBodyOrAnswer();
        try {
            return receive();
        } catch (...) {
            clientFailed_ = true;
            throw;
        }
    }

    Socket& clientSocket_;
    Stream& client_;
    Socket& upstreamSocket_;
    Stream& upstream_;
    Stream& answerSink_;
    bool clientFailed_ = false;
};

// The head and body of the request, upstream: a held body (`held`) goes with
// the head; a declared or chunked one is copied as it arrives. The head always
// goes out before the first wait for the body, so a client that waits for
// "100 Continue" gets it (or the final answer) from the upstream in time.
void sendRequest(WatchedRequestBody& body, Stream& upstream, ClientRequest& request, const std::string& held,
                 RelayBuffer& buffer) {
    if (request.body.kind == BodyFraming::Kind::kToClose) {
        request.headers.set(kContentLength, std::to_string(held.size()));
        writeHeadAndBody(upstream, formatHead(request.startLine, request.headers), held);
        return;
    }
    if (request.body.kind == BodyFraming::Kind::kLength && request.headers.all(kContentLength).size() > 1) {
        request.headers.set(kContentLength, std::to_string(request.body.length));  // repeats of one value
    }
    sendStreamedMessage(body, upstream, formatHead(request.startLine, request.headers), request.body, buffer);
}

// After an early final answer the rest of the request body is read and
// dropped, so that the close does not reset the answer away; the client is
// told first that nothing more comes.
void dropRestOfRequest(Socket& clientSocket, Stream& client, RelayBuffer& buffer) {
    try {
        clientSocket.shutdownWrite();
    } catch (const SocketException&) {
        return;  // the client is gone: nothing left to read
    }
    size_t dropped = 0;
    while (size_t got = readOrEnd(client, buffer.data(), buffer.size())) {
        dropped += got;
        if (dropped > kHeldRequestLimit) return;
    }
}

// What went wrong in a relay, for the error answer, by the step that failed:
// while the client's request is read (its own failure: no answer), while the
// upstream is reached, or while the request goes to it or its answer comes;
// a chunked request body with broken framing is the client's fault.
enum class RelayStep { kHolding, kConnecting, kSending, kAnswering, kBrokenRequestBody };

// Answers a failed relay while the client has nothing of an answer yet;
// a client that is gone by then is no further failure.
void answerFailure(AnswerSink& sink, Stream& client, RelayStep step, const RequestRoute& route,
                   uint64_t answerDeadline, const std::string& why) {
    if (sink.started()) return;
    std::string target = formatHostPort(route.host, route.port);
    int status = 0;
    std::string cause;
    switch (step) {
        case RelayStep::kHolding:
            return;  // the client's own request broke off
        case RelayStep::kBrokenRequestBody:
            status = 400;
            cause = "Malformed chunked request body.";
            break;
        case RelayStep::kConnecting:
            status = 502;
            cause = cannotReachCause(target, why);
            break;
        case RelayStep::kSending:
        case RelayStep::kAnswering:
            bool late = answerDeadline != 0 && monotonicMilliseconds() >= answerDeadline;
            status = late ? 504 : 502;
            cause = late ? "No answer from " + target + " in time." : "Malformed or cut-off answer from " + target + ".";
            break;
    }
    replyErrorIfStillThere(client, status, cause);
}

}  // namespace

void readMessageHead(Stream& stream, const char* which, std::string& startLine, HeaderFields& headers,
                     const HeadLimits& limits) {
    try {
        httpGetHead(stream, startLine, headers, limits);
    } catch (const HttpException& error) {
        throw MalformedHeadException(std::string("ServerThread.run() httpGetRaw error. ") + which + " " +
                                     error.message());
    }
}

BodyFraming requestFraming(const ClientRequest& request) {
    try {
        return bodyFraming(request.startLine, request.headers);
    } catch (const FramingConflictException& error) {
        throw MalformedHeadException("ServerThread.run() httpGetRaw error. (1) " + error.message());
    }
}

void discardRequestBody(Stream& client, const ClientRequest& request, RelayBuffer& buffer) {
    NullStream sink;
    switch (request.body.kind) {
        case BodyFraming::Kind::kLength:
            copyBody(client, sink, request.body.length, buffer);
            return;
        case BodyFraming::Kind::kChunked:
            copyChunkedBody(client, sink, buffer);
            return;
        case BodyFraming::Kind::kToClose:
            copyToClose(client, sink, buffer);
            return;
        case BodyFraming::Kind::kNone:
        case BodyFraming::Kind::kBodiless:
            return;
    }
}

void relayRequest(Socket& clientSocket, SocketStream& client, ClientRequest& request, const RequestRoute& route,
                  std::unique_ptr<TcpSocketEx>& upstream, RelayBuffer& buffer) {
    HeldMemory memory;
    AnswerSink sink(client);
    RelayStep step = RelayStep::kHolding;
    uint64_t answerDeadline = 0;
    try {
        removeHopByHopFields(request.headers);
        request.headers.set("Connection", "close");
        std::string held = holdRequestBody(client, request, memory);
        step = RelayStep::kConnecting;
        connectUpstream(upstream, route);
        SocketStream upstreamStream(*upstream);
        step = RelayStep::kSending;
        WatchedRequestBody body(clientSocket, client, *upstream, upstreamStream, sink);
        try {
            sendRequest(body, upstreamStream, request, held, buffer);
        } catch (const ChunkedFramingException&) {
            step = body.clientFailed() ? RelayStep::kHolding : RelayStep::kBrokenRequestBody;
            throw;
        } catch (const Exception&) {
            if (body.clientFailed()) step = RelayStep::kHolding;  // no answer to a request that broke off
            throw;
        } catch (const EarlyFinalAnswer&) {
            step = RelayStep::kAnswering;
            sendFinalAnswer(upstreamStream, sink, route.method, body.statusLine_, body.headers_, buffer,
                            kHeldAnswerLimit);
            dropRestOfRequest(clientSocket, client, buffer);
            return;
        }
        step = RelayStep::kAnswering;
        // Every head of the answer must arrive within the deadline.
        answerDeadline = monotonicMilliseconds() + kHeadDeadlineMs;
        upstreamStream.setReadDeadline(answerDeadline, kConnectionTimeoutMs);
        relayAnswer(upstreamStream, sink, route.method, buffer);
    } catch (const Exception& error) {
        answerFailure(sink, client, step, route, answerDeadline, error.message());
        throw;
    }
}

void relayAnswer(Stream& upstream, Stream& client, const std::string& requestMethod, RelayBuffer& buffer,
                 size_t heldAnswerLimit) {
    std::string statusLine;
    HeaderFields headers;
    readFinalAnswerHead(upstream, client, statusLine, headers);
    upstream.clearReadDeadline();
    sendFinalAnswer(upstream, client, requestMethod, statusLine, headers, buffer, heldAnswerLimit);
}

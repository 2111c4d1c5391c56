// Relaying one request to the host that its request line names, and the answer
// back to the client. Heads are read whole, each within a deadline and within
// kMaxHeadBytes; their field lines pass in the order received, without the
// hop-by-hop fields. Bodies pass as they arrive: a body with a length or read
// to the close in the kernel from socket to socket where the system can
// (kernel_copy.h), else through the caller's fixed buffer; chunked ones chunk
// by chunk through the buffer; except the two that must be held: a
// POST body without a length (the upstream needs one) and an answer without a
// length that ends within kHeldAnswerLimit (sent with its length added). While
// a request body goes upstream, an early answer is watched for and relayed at
// once. Failures before any byte of an answer reached the client get an error
// answer (reply.h). Runs on the connection's thread; the caller owns both
// connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/body_framing.h"
#include "http/header_fields.h"
#include "http/http.h"
#include "platform/memory.h"

class Socket;
class Stream;
class SocketStream;
class TcpSocketEx;
struct RequestRoute;

// Receive and send time-out on both connections of a request: a client or
// upstream server that stays silent this long is dropped like a broken one.
constexpr int32_t kConnectionTimeoutMs = 60000;
// Time allowed for a whole head: the request's from the accept, the answer's
// (interim answers included) from the end of the request.
constexpr uint32_t kHeadDeadlineMs = 60000;
// The buffer that bodies pass through.
constexpr size_t kRelayBufferSize = 256 * 1024;
// An answer without a length is held up to this size, then streamed.
constexpr size_t kHeldAnswerLimit = 1 << 20;
// A POST body without a length is held up to this size; a longer one ends the
// connection before anything is sent upstream.
constexpr size_t kHeldRequestLimit = 64 << 20;

// A relay buffer's pages are touched only once a body passes through it: the
// buffer of a connection that waits for its head costs no memory.
using RelayBuffer = std::vector<char, UninitializedAllocator<char>>;

// A client's request: its head as read, and how its body, still unread in the
// client stream, is framed.
struct ClientRequest {
    std::string startLine;
    HeaderFields headers;
    BodyFraming body;
};

// A head that cannot be read as one: a field line without a usable colon,
// or conflicting framing.
class MalformedHeadException : public StreamException {
public:
    using StreamException::StreamException;
};

// An answer cut after part of it reached the client: by a reset or time-out
// of the upstream, or by broken chunk framing. The client's connection is then
// closed with a reset, so that a client reading to the close can tell.
class AnswerCutException : public StreamException {
public:
    using StreamException::StreamException;
};

// httpGetHead within `limits`, with its HttpException turned into the
// MalformedHeadException "ServerThread.run() httpGetRaw error. <which>
// <message>" ("(1)" the request, "(2)" the answer).
void readMessageHead(Stream& stream, const char* which, std::string& startLine, HeaderFields& headers,
                     const HeadLimits& limits = {});

// The request's framing by bodyFraming, a conflict turned into the
// MalformedHeadException "ServerThread.run() httpGetRaw error. (1) <message>".
BodyFraming requestFraming(const ClientRequest& request);

// Reads the request's body and drops it: for requests answered here.
void discardRequestBody(Stream& client, const ClientRequest& request, RelayBuffer& buffer);

// Sends the request to the route's host over a new connection, which is stored
// in `upstream` for the caller to close, and relays the answer to `client`
// (the stream over `clientSocket`). The request line and the prefixed form's
// Host must already be rewritten for the upstream; the hop-by-hop fields go
// here. A failure before any byte of an answer reached the client sends it an
// error answer first (502 when the host cannot be resolved or reached or the
// answer is malformed or cut off, 504 when no answer head came in time), then
// passes on.
void relayRequest(Socket& clientSocket, SocketStream& client, ClientRequest& request, const RequestRoute& route,
                  std::unique_ptr<TcpSocketEx>& upstream, RelayBuffer& buffer);

// Relays the answer to a request with `requestMethod` from `upstream` to
// `client`: interim answers at once, then the final answer framed as
// answerFraming says, an answer without a length held up to `heldAnswerLimit`.
// AnswerCutException when the answer breaks off after its head went out.
void relayAnswer(Stream& upstream, Stream& client, const std::string& requestMethod, RelayBuffer& buffer,
                 size_t heldAnswerLimit = kHeldAnswerLimit);

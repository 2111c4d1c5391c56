// Relaying one request to the host that its request line names, and the answer
// back to the client. Heads are read whole, each within a deadline; bodies pass
// through the caller's fixed buffer as they arrive, except the two that must be
// held: a POST body without a length (the upstream needs one) and an answer
// without a length that ends within kHeldAnswerLimit (sent with its length
// added). Runs on the connection's thread; the caller owns both connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/body_framing.h"
#include "http/http.h"
#include "platform/memory.h"

class Stream;
class SocketStream;
class TcpSocketEx;
struct RequestRoute;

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
    HeaderMap headers;
    BodyFraming body;
};

// httpGetHead, with its HttpException turned into the StreamException
// "ServerThread.run() httpGetRaw error. <which> <message>" ("(1)" the request,
// "(2)" the answer).
void readMessageHead(Stream& stream, const char* which, std::string& startLine, HeaderMap& headers);

// Reads the request's body and drops it: for requests answered here.
void discardRequestBody(Stream& client, const ClientRequest& request, RelayBuffer& buffer);

// Sends the request to the route's host over a new connection, which is stored
// in `upstream` for the caller to close, and relays the answer to `client`.
// The request line and headers must already be rewritten for the upstream.
void relayRequest(SocketStream& client, ClientRequest& request, const RequestRoute& route,
                  std::unique_ptr<TcpSocketEx>& upstream, RelayBuffer& buffer);

// Relays the answer to a request with `requestMethod` from `upstream` to
// `client`: interim answers at once, then the final answer framed as
// answerFraming says, an answer without a length held up to `heldAnswerLimit`.
void relayAnswer(Stream& upstream, Stream& client, const std::string& requestMethod, RelayBuffer& buffer,
                 size_t heldAnswerLimit = kHeldAnswerLimit);

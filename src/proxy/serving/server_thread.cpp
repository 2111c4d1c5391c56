// One client connection, one request: read it, route it by its request line,
// refuse it when it is addressed to the proxy by someone who may not ask
// (own_page_guard.h), else answer it locally (own_pages.h), through the YP
// index service or by relaying it upstream, then close both connections.
#include "proxy/serving/server_thread.h"

#include "http/http.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/stream.h"
#include "proxy/console.h"
#include "proxy/global.h"
#include "proxy/own_pages/own_page_guard.h"
#include "proxy/own_pages/own_pages.h"
#include "proxy/relaying/relay.h"
#include "proxy/relaying/tunnel.h"
#include "proxy/reply.h"
#include "proxy/request_line.h"
#include "tovix/common.h"

namespace {

// The answer to a request head past a limit: 414 for the request line, 431
// for the rest.
void answerHeadLimit(Stream& clientStream, const HeadLimitException& error) {
    switch (error.limit()) {
        case HeadLimit::kLongStartLine:
            replyErrorIfStillThere(clientStream, 414, "Request line too long.");
            return;
        case HeadLimit::kLongFieldLine:
            replyErrorIfStillThere(clientStream, 431, "Header line too long.");
            return;
        case HeadLimit::kTooLarge:
            replyErrorIfStillThere(clientStream, 431, "Request head too large.");
            return;
        case HeadLimit::kTooManyLines:
            replyErrorIfStillThere(clientStream, 431, "Too many header lines.");
            return;
    }
}

// The request head, which must be complete by `deadline`, and how its body is
// framed. A head past its limits, a malformed one and a bad or conflicting
// framing get their error answer here, before anything else.
ClientRequest readRequest(SocketStream& clientStream, uint64_t deadline) {
    ClientRequest request;
    clientStream.setReadDeadline(deadline, kConnectionTimeoutMs);
    try {
        readMessageHead(clientStream, "(1)", request.startLine, request.headers,
                        HeadLimits{kMaxHeadBytes, kMaxRequestFieldLines});
        clientStream.clearReadDeadline();
        request.body = requestFraming(request);
    } catch (const HeadLimitException& error) {
        answerHeadLimit(clientStream, error);
        throw;
    } catch (const MalformedHeadException&) {
        replyErrorIfStillThere(clientStream, 400, "Malformed request head or body framing.");
        throw;
    } catch (const Error&) {
        replyErrorIfStillThere(clientStream, 400, "Bad Content-Length.");
        throw;
    }
    return request;
}

// The route of a request line; one that matches no form, or names a port
// past 65535, gets 400.
RequestRoute routeOrAnswer(SocketStream& clientStream, const std::string& requestLine) {
    try {
        RequestRoute route = routeRequest(requestLine, global.serverPort);
        if (route.form == RequestForm::kInvalid) replyErrorIfStillThere(clientStream, 400, "Malformed request line.");
        return route;
    } catch (const Error&) {
        replyErrorIfStillThere(clientStream, 400, "Malformed request line.");
        throw;
    }
}

// The absolute and prefixed forms: the index service first, else a relay with
// the URL cut down to its path. A request answered here has its body read
// after the answer, so that closing the connection loses nothing unread.
void serveHostRequest(ServerThread& thread, Socket& client, SocketStream& clientStream,
                      std::unique_ptr<TcpSocketEx>& upstream, const RequestRoute& route, ClientRequest& request,
                      RelayBuffer& buffer) {
    thread.setHeadOnly(route.method == "HEAD");
    if (thread.serveIndex(clientStream, route.host, route.port, route.path)) {
        discardRequestBody(clientStream, request, buffer);
        return;
    }
    thread.setActivity(Activity::kRelaying);
    request.startLine = relayedRequestLine(route);
    if (route.form == RequestForm::kPrefixed) {
        request.headers.set("Host", formatHostPort(route.host, route.port));
    }
    relayRequest(client, clientStream, request, route, upstream, buffer);
}

// A request addressed to the proxy itself that its guard turns away: 403,
// nothing relayed, nothing stopped, its body read after the answer.
bool refusedByGuard(ServerThread& thread, SocketStream& clientStream, const RequestRoute& route,
                    const ClientRequest& request, RelayBuffer& buffer) {
    if (!isAddressedToProxy(route)) return false;
    OwnPageRefusal refusal = checkOwnPageRequest(request.headers, route, global.serverPort);
    if (refusal == OwnPageRefusal::kNone) return false;
    thread.setActivity(Activity::kAnsweringLocally);
    refuseOwnPageRequest(clientStream, request, refusal);
    discardRequestBody(clientStream, request, buffer);
    return true;
}

void serveRequest(ServerThread& thread, Socket& client, std::unique_ptr<TcpSocketEx>& upstream,
                  uint64_t acceptedAt, RelayBuffer& buffer) {
    printLine(format("Incoming from %s", client.remoteAddress().toString().c_str()));
    SocketStream clientStream(client);
    ClientRequest request = readRequest(clientStream, acceptedAt + kHeadDeadlineMs);
    RequestRoute route = routeOrAnswer(clientStream, request.startLine);
    if (refusedByGuard(thread, clientStream, route, request, buffer)) return;
    switch (route.form) {
        case RequestForm::kConnect:
        case RequestForm::kBadAuthority:
            serveTunnel(thread.activity(), client, clientStream, route, global.serverPort, upstream, buffer);
            return;
        case RequestForm::kAbsolute:
        case RequestForm::kPrefixed:
            serveHostRequest(thread, client, clientStream, upstream, route, request, buffer);
            return;
        case RequestForm::kLocal:
            thread.setActivity(Activity::kAnsweringLocally);
            serveOwnPage(clientStream, route, request.headers);
            discardRequestBody(clientStream, request, buffer);
            return;
        case RequestForm::kInvalid:
            break;
    }
    throw StreamException("ServerThread.run() Invalid HTTP header.");
}

}  // namespace

ServerThread::ServerThread(std::unique_ptr<Socket> client, RelayBuffer& buffer)
    : client_(std::move(client)), buffer_(buffer), acceptedAt_(monotonicMilliseconds()) {}

// An error ends only this connection. Stream and socket errors (a peer that
// went away, sent garbage or stayed silent) go to the trace hook; anything else
// is reported on standard output. Both connections are closed first.
int ServerThread::run() {
    enum class Outcome { kDone, kTraced, kReported } outcome = Outcome::kDone;
    std::string message;
    bool answerCut = false;
    try {
        serveRequest(*this, *client_, upstream_, acceptedAt_, buffer_);
    } catch (const AnswerCutException& error) {
        outcome = Outcome::kTraced;
        message = error.message();
        answerCut = true;
    } catch (const StreamException& error) {
        outcome = Outcome::kTraced;
        message = error.message();
    } catch (const SocketException& error) {
        outcome = Outcome::kTraced;
        message = error.message();
    } catch (const Exception& error) {
        outcome = Outcome::kReported;
        message = error.message();
    } catch (const std::exception& error) {
        outcome = Outcome::kReported;
        message = error.what();
    } catch (...) {
        outcome = Outcome::kReported;
        message = "ServerThread.run() Unknown error.";
    }
    // Closing shuts each connection down first; an answer cut after part of
    // it went out ends with a reset instead.
    if (upstream_) upstream_->close();
    if (answerCut) {
        client_->abort();
    } else {
        client_->close();
    }
    if (outcome == Outcome::kTraced) trace("%s", message.c_str());
    if (outcome == Outcome::kReported) printLine("Error: " + message);
    return 0;
}

void ServerThread::replyText(Stream& stream, const std::string& body) {
    replyOk(stream, "text/plain", body, headOnly_);
}

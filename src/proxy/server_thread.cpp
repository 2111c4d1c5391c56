// One client connection, one request: read it, route it by its request line,
// answer it locally, through the YP index service or by relaying it upstream,
// then close both connections.
#include "proxy/server_thread.h"

#include "http/http.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/stream.h"
#include "proxy/console.h"
#include "proxy/global.h"
#include "proxy/request_line.h"
#include "proxy/status_page.h"
#include "tovix/common.h"

namespace {

const char kQuitTarget[] = "/?quit";
const char kStatusTarget[] = "/?status";
const char kStatusContentType[] = "text/plain; charset=utf-8";

// The one head writer of the proxy's own 200 replies.
void replyOk(Stream& stream, const char* contentType, const std::string& body) {
    stream.write("HTTP/1.1 200 OK\r\n");
    stream.write("Connection: close\r\n");
    stream.write(std::string("Content-Type: ") + contentType + "\r\n");
    stream.write("Content-Length: " + std::to_string(body.size()) + "\r\n");
    stream.write("\r\n");
    stream.write(body);
}

// httpGetRaw, with its own errors turned into a stream error that names the
// message being read ("(1)" the request, "(2)" the response).
void readMessage(Stream& stream, const char* which, std::string& startLine, HeaderMap& headers,
                 std::string& body) {
    try {
        httpGetRaw(stream, startLine, headers, body);
    } catch (const HttpException& error) {
        throw StreamException(std::string("ServerThread.run() httpGetRaw error. ") + which + " " +
                              error.message());
    }
}

void stopProxy() {
    global.quit = true;
    if (global.listener) global.listener->close();
}

// Opens the upstream connection with the time-outs already set, so that the
// connect itself is bounded as well.
void connectUpstream(std::unique_ptr<TcpSocketEx>& upstream, const RequestRoute& route) {
    Address address = Address::resolve(route.host, route.port);
    upstream = std::make_unique<TcpSocketEx>();
    setSocketTimeout(*upstream, kConnectionTimeoutMs);
    upstream->connect(address);
}

void closeSocket(Socket& socket) {
    socket.shutdown();
    socket.close();
}

// Sends the rewritten request upstream and copies the answer back to the client.
void relay(Stream& clientStream, std::unique_ptr<TcpSocketEx>& upstream, const RequestRoute& route,
           std::string& startLine, HeaderMap& headers, std::string& body) {
    headers["Connection"] = "close";
    connectUpstream(upstream, route);
    SocketStream upstreamStream(*upstream);
    httpWriteRaw(upstreamStream, startLine, headers, body);
    readMessage(upstreamStream, "(2)", startLine, headers, body);
    httpWriteRaw(clientStream, startLine, headers, body);
}

// The absolute and prefixed forms: the index service first, else a relay with
// the URL cut down to its path.
void serveHostRequest(ServerThread& thread, Stream& clientStream, std::unique_ptr<TcpSocketEx>& upstream,
                      const RequestRoute& route, std::string& startLine, HeaderMap& headers,
                      std::string& body) {
    if (thread.serveIndex(clientStream, route.host, route.port, route.path)) return;
    startLine = relayedRequestLine(route);
    if (route.form == RequestForm::kPrefixed) headers["Host"] = route.host + ":" + std::to_string(route.port);
    relay(clientStream, upstream, route, startLine, headers, body);
}

void serveRequest(ServerThread& thread, Socket& client, std::unique_ptr<TcpSocketEx>& upstream) {
    printLine(format("Incoming from %s", client.remoteAddress().toString().c_str()));
    setSocketTimeout(client, kConnectionTimeoutMs);
    SocketStream clientStream(client);
    std::string startLine;
    HeaderMap headers;
    std::string body;
    readMessage(clientStream, "(1)", startLine, headers, body);
    RequestRoute route = parseRequestLine(startLine);
    switch (route.form) {
        case RequestForm::kAbsolute:
        case RequestForm::kPrefixed:
            serveHostRequest(thread, clientStream, upstream, route, startLine, headers, body);
            return;
        case RequestForm::kLocal:
            if (route.target == kStatusTarget) {
                replyOk(clientStream, kStatusContentType, statusPageText());
                return;
            }
            thread.replyText(clientStream, "");
            if (route.target == kQuitTarget) stopProxy();
            return;
        case RequestForm::kInvalid:
            break;
    }
    throw StreamException("ServerThread.run() Invalid HTTP header.");
}

}  // namespace

// An error ends only this connection. Stream and socket errors (a peer that
// went away, sent garbage or stayed silent) go to the trace hook; anything else
// is reported on standard output. Both connections are closed first.
int ServerThread::run() {
    enum class Outcome { kDone, kTraced, kReported } outcome = Outcome::kDone;
    std::string message;
    try {
        serveRequest(*this, *client_, upstream_);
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
    if (upstream_) closeSocket(*upstream_);
    closeSocket(*client_);
    if (outcome == Outcome::kTraced) trace("%s", message.c_str());
    if (outcome == Outcome::kReported) printLine("Error: " + message);
    return 0;
}

void ServerThread::replyText(Stream& stream, const std::string& body) { replyOk(stream, "text/plain", body); }

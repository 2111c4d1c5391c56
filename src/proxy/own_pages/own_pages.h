// The proxy's own pages: the answers to requests in the local form, which the
// proxy gives itself (the status page as text, HTML or JSON by the request's
// Accept; the quit command; the empty reply of every other target), and the
// refusal of a request addressed to the proxy that its guard turns away
// (own_page_guard.h), with its console line. Runs on the connection's thread;
// the caller owns the stream and reads the request's body after the answer.
#pragma once

#include <string>

#include "proxy/own_pages/own_page_guard.h"

class HeaderFields;
class Stream;
struct ClientRequest;
struct RequestRoute;

// The one local target that stops the proxy, and the one that shows its status.
inline constexpr char kQuitTarget[] = "/?quit";
inline constexpr char kStatusTarget[] = "/?status";

// The form of the status page that a request's Accept asks for: text unless
// it prefers text/html or application/json to text/plain (a tie goes to text).
enum class StatusPageForm { kText, kHtml, kJson };
StatusPageForm statusPageFormFor(const HeaderFields& headers);

// Answers a request of the local form (`route`), a HEAD request with the head
// alone. /?quit asks for the stop once its answer has gone.
void serveOwnPage(Stream& stream, const RequestRoute& route, const HeaderFields& headers);

// Answers 403 with the reason and writes "Refused TARGET: REASON." on the
// console (the target as consoleSafe gives it); the trace gets the request's
// Host, Origin and Sec-Fetch-Site in the same safe form.
void refuseOwnPageRequest(Stream& stream, const ClientRequest& request, OwnPageRefusal refusal);

// The text of the console line, for `target` as the client sent it.
std::string refusalLine(const std::string& target, OwnPageRefusal refusal);

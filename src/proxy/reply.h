// The proxy's own answers: the 200 replies of the local form, the status page
// and the index service, and the short error answers that tell a client why
// its request failed before any byte of an answer reached it. Each answer
// goes out with "Connection: close", whole in one write unless its body is
// large. Safe on any thread;
// the caller owns the stream.
#pragma once

#include <cstddef>
#include <string>

#include "http/header_fields.h"

class Stream;

// Content type of the proxy's error answers and of its status page.
inline constexpr char kTextUtf8[] = "text/plain; charset=utf-8";

// Bodies up to this size go out in the same write as their head.
constexpr size_t kOneWriteBodyBytes = 256 * 1024;

// A head and the body behind it: in one write when the body is at most
// kOneWriteBodyBytes, else the body in a write of its own, so that a large
// body (a held one, an index list) is never copied beside its head.
void writeHeadAndBody(Stream& to, std::string head, const std::string& body);

// A 200 answer with `contentType` and `body`, and `moreFields` after its own
// lines; with `headOnly` (a HEAD request) the same head and no body.
void replyOk(Stream& stream, const char* contentType, const std::string& body, bool headOnly = false,
             const HeaderFields& moreFields = {});

// An error answer: the status line for `status` (400, 403, 414, 431, 502, 504,
// ...), kTextUtf8 and a body of one line, `cause` followed by LF.
void replyError(Stream& stream, int status, const std::string& cause);
// replyError for a connection that is failing anyway: a client that is gone
// by then is no further failure.
void replyErrorIfStillThere(Stream& stream, int status, const std::string& cause);

// The cause of a 502 for a target that cannot be resolved or connected to:
// "Cannot reach <target>: <why>", `why` naming each address that failed.
std::string cannotReachCause(const std::string& target, const std::string& why);

// The reason phrase of a status code that the proxy answers with itself.
const char* reasonPhrase(int status);

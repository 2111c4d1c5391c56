/*
 * Builds every byte string the soak compares from one RelayCase: the client's request, the request
 * the origin must receive, the origin's answer and the answer the client must get. Request bodies
 * and their chunking draw on seed id*2+1 and answer bodies on id*2+2, so the origin and the client
 * rebuild identical bytes on their own. Ordered cases drop hop-by-hop lines and keep the order of
 * the rest; the others pass their lines through headerMap and writeMap.
 */
#include "soak/relay_case.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

namespace soak {

namespace {

const char kCrLf[] = "\r\n";

// A head is the start line, the lines as given, then the empty line; with no lines it is the start
// line and two CRLFs.
std::string head(const std::string& startLine, const std::string& lines) { return startLine + kCrLf + lines + kCrLf; }

std::string lowerCase(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// Blanks and tabs go at both ends, and an all-blank text gives empty; " a, " gives from 1 and last
// 1, so "a".
std::string trimmed(const std::string& text) {
    size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return std::string();
    return text.substr(from, text.find_last_not_of(" \t") + 1 - from);
}

// declaredLength is raw text after the colon and is appended as is; the framing lines always come
// after the client's own lines.
HeaderLines requestLines(const RelayCase& c) {
    HeaderLines lines = c.clientHeaders;
    if (!c.declaredLength.empty()) lines.emplace_back("Content-Length", c.declaredLength);
    if (c.requestChunked) lines.emplace_back("Transfer-Encoding", " chunked");
    return lines;
}

// `name` must already be lower case, since only each line's name is lowered.
bool hasLine(const HeaderLines& lines, const std::string& name) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return lowerCase(line.first) == name; });
}

// The lines without the hop-by-hop fields: the fixed ones and those that a
// Connection line names, except the ones that frame the body or name the host.
HeaderLines withoutHopByHop(const HeaderLines& lines) {
    std::set<std::string> hop = {"connection", "proxy-connection", "keep-alive", "te", "upgrade", "proxy-authorization"};
    for (const auto& [name, raw] : lines) {
        if (lowerCase(name) != "connection") continue;
        size_t at = 0;
        // at <= size also reads an empty token after a final comma, which is skipped; "close, X-A"
        // yields "close" and "x-a".
        while (at <= raw.size()) {
            size_t comma = raw.find(',', at);
            if (comma == std::string::npos) comma = raw.size();
            std::string token = lowerCase(trimmed(raw.substr(at, comma - at)));
            // Framing and Host names are never added, so a Connection line cannot strip the lines
            // that frame the body or name the host.
            if (!token.empty() && token != "content-length" && token != "transfer-encoding" && token != "host") {
                hop.insert(token);
            }
            at = comma + 1;
        }
    }
    HeaderLines kept;
    for (const auto& line : lines) {
        // Every line with a hop name goes, whatever its case; the rest keep their order.
        if (hop.count(lowerCase(line.first)) == 0) kept.push_back(line);
    }
    return kept;
}

// "Name: value" lines, in order, leading blanks of a value dropped, as the HTTP/1.1 relay writes them.
std::string writeOrdered(const HeaderLines& lines) {
    std::string out;
    for (const auto& [name, raw] : lines) {
        // Only leading blanks go and trailing ones stay; an all-blank value gives "Name: ".
        size_t from = raw.find_first_not_of(" \t");
        out += name + ": " + (from == std::string::npos ? std::string() : raw.substr(from)) + kCrLf;
    }
    return out;
}

// An answer's lines as relayed: the hop-by-hop ones dropped, and the proxy's
// own "Connection: close" at the end where the origin spoke of its connection.
HeaderLines relayedAnswerLines(const HeaderLines& lines) {
    HeaderLines relayed = withoutHopByHop(lines);
    // The proxy's close is expected whenever the origin sent any Connection line, whatever its
    // value.
    if (hasLine(lines, "connection")) relayed.emplace_back("Connection", " close");
    return relayed;
}

// Unrelayed, the interim head is as the origin writes it; relayed, its lines are filtered like an
// answer's.
std::string interimPart(const RelayCase& c, bool asRelayed) {
    if (c.interim.empty()) return std::string();
    if (!asRelayed) return head(c.interim, writeLines(c.interimHeaders));
    return head(c.interim, c.ordered ? writeOrdered(relayedAnswerLines(c.interimHeaders))
                                     : writeMap(headerMap(c.interimHeaders)));
}

// An answer head that the proxy cannot read, in one of three ways.
std::string garbageHead(const RelayCase& c) {
    // cutAt picks one of three shapes: a line without a colon, a 5000-byte header line, or a head
    // cut off inside a name.
    switch (c.cutAt % 3) {
        case 0:
            return head(c.statusLine, writeLines(c.answerHeaders) + "This line has no colon\r\n");
        case 1:
            return head(c.statusLine, "X-Filler: " + std::string(5000, 'g') + kCrLf);
        default:
            return c.statusLine + "\r\nContent-Ty";
    }
}

std::string answerHeadLines(const RelayCase& c) { return writeLines(c.answerHeaders); }

// The body as the origin sends it: whole or cut, plain or chunked.
std::string originBody(const RelayCase& c) {
    using Fault = RelayCase::OriginFault;
    std::string body = answerBody(c);
    if (c.originFault == Fault::kBrokenChunk) {
        // Whole chunks for the first `cutAt` bytes, then a size line that is no number.
        std::string whole = chunked(body.substr(0, c.cutAt), c.id * 2 + 2, false);
        return whole.substr(0, whole.rfind("0")) + "zz\r\nbroken\r\n";
    }
    // The same seed and trailer choice as in expectedAnswer, so both sides agree on the chunking.
    if (c.answerChunked) body = chunked(body, c.id * 2 + 2, c.id % 2 == 0);
    // A cut keeps the first cutAt bytes of the wire form, chunk framing included when chunked.
    bool cut = c.originFault == Fault::kResetMidBody || c.originFault == Fault::kShortBody;
    return cut ? body.substr(0, c.cutAt) : body;
}

}  // namespace

std::string chunked(const std::string& body, uint64_t seed, bool trailers) {
    uint64_t random = seed ^ 0xC4A2B9E1F3D5A7C9ull;
    std::string out;
    size_t at = 0;
    char size[32];
    // An empty body gives no data chunk, only the last chunk.
    while (at < body.size()) {
        uint64_t r = nextRandom(random);
        // r%4 picks the piece: 0 gives 1..17, 1 gives 1..70000, else 1..8192, clipped to the bytes
        // left; r=9 gives 1+9%70000=10, written "a" since 9 is no multiple of 7 or 11.
        size_t piece = r % 4 == 0 ? 1 + r % 17 : r % 4 == 1 ? 1 + r % 70000 : 1 + r % 8192;
        piece = std::min(piece, body.size() - at);
        // Upper-case hex when r%7==0, else leading zeros when r%11==0, else lower-case hex.
        std::snprintf(size, sizeof size, r % 7 == 0 ? "%zX" : r % 11 == 0 ? "000%zx" : "%zx", piece);
        out += size;
        // A chunk may carry both extensions, one with a quoted semicolon.
        if (r % 5 == 0) out += ";ext=" + std::to_string(r % 1000);
        if (r % 13 == 0) out += ";name=\"quoted; value\"";
        out += kCrLf + body.substr(at, piece) + kCrLf;
        at += piece;
    }
    // The last chunk gets an extension when seed%3==0; trailers sit before the final CRLF.
    out += seed % 3 == 0 ? "0;last\r\n" : "0\r\n";
    if (trailers) out += "X-Checksum: " + std::to_string(body.size()) + "\r\nX-Trailer-Two: done\r\n";
    return out + kCrLf;
}

bool hasRequestBody(const RelayCase& c) {
    // Ordered cases may carry a body with any method; map cases only with POST or chunking.
    return c.method == "POST" || c.requestChunked || (c.ordered && c.requestBodySize > 0);
}

std::string requestBody(const RelayCase& c) { return patternBytes(c.id * 2 + 1, c.requestBodySize); }

std::string answerBody(const RelayCase& c) { return patternBytes(c.id * 2 + 2, c.answerBodySize); }

std::string targetUrl(const RelayCase& c) {
    return "http://" + c.urlHost + ":" + std::to_string(c.originPort) + c.path;
}

std::string clientRequestHead(const RelayCase& c) {
    std::string target = c.loopPrefix + (c.prefixed ? "/" : "") + targetUrl(c);
    return head(c.method + " " + target + " " + c.version, writeLines(requestLines(c)));
}

std::string clientRequestBody(const RelayCase& c) {
    if (!hasRequestBody(c)) return std::string();
    // Trailers go with every chunked request whose id is no multiple of 3.
    return c.requestChunked ? chunked(requestBody(c), c.id * 2 + 1, c.id % 3 != 0) : requestBody(c);
}

std::string clientRequest(const RelayCase& c) { return clientRequestHead(c) + clientRequestBody(c); }

std::string upstreamRequestHead(const RelayCase& c) {
    const std::string requestLine = c.method + " " + c.path + " " + c.version;
    const std::string host = c.urlHost + ":" + std::to_string(c.originPort);
    if (!c.ordered) {
        HeaderMap map = headerMap(requestLines(c));
        map["Connection"] = "close";
        // Content-Length is always set: the body size for POST, 0 for every other method.
        map["Content-Length"] = std::to_string(c.method == "POST" ? c.requestBodySize : 0);
        if (c.prefixed) map["Host"] = host;
        return head(requestLine, writeMap(map));
    }
    // Host in the first Host line's place (or at the end), the proxy's
    // Connection at the end, and the length of a held body after it.
    HeaderLines lines = withoutHopByHop(requestLines(c));
    if (c.prefixed) {
        auto found = std::find_if(lines.begin(), lines.end(),
                                  [](const auto& line) { return lowerCase(line.first) == "host"; });
        if (found != lines.end()) {
            // Only the first Host line takes the target; the leading blank mirrors raw values,
            // which writeOrdered strips.
            found->second = " " + host;
        } else {
            lines.emplace_back("Host", " " + host);
        }
    }
    lines.emplace_back("Connection", " close");
    // A POST with neither length nor chunking runs to the half-close, so the proxy holds it and
    // sends its real length; a declared length passes through as written.
    bool heldBody = c.method == "POST" && c.declaredLength.empty() && !c.requestChunked;
    if (heldBody) lines.emplace_back("Content-Length", " " + std::to_string(c.requestBodySize));
    return head(requestLine, writeOrdered(lines));
}

std::string upstreamRequest(const RelayCase& c) {
    // An origin that answers early never reads the body, so only the head is expected.
    if (c.expectContinue == RelayCase::Continue::kOriginAnswersEarly) return upstreamRequestHead(c);
    return upstreamRequestHead(c) + clientRequestBody(c);
}

std::string originAnswer(const RelayCase& c) {
    using Fault = RelayCase::OriginFault;
    // These faults go out without an interim head or a body.
    if (c.originFault == Fault::kGarbageHead) return garbageHead(c);
    if (c.originFault == Fault::kNotHttp) return head(c.statusLine, answerHeadLines(c));
    std::string bytes = interimPart(c, false) + head(c.statusLine, answerHeadLines(c));
    if (c.bodiless) return bytes;
    return bytes + originBody(c);
}

std::string expectedAnswer(const RelayCase& c, bool heldOnly) {
    std::string prefix = interimPart(c, true);
    // The origin's 100 Continue comes before any interim head the case adds.
    if (c.expectContinue == RelayCase::Continue::kOriginSends100) prefix = "HTTP/1.1 100 Continue\r\n\r\n" + prefix;
    if (!c.ordered) {
        HeaderMap map = headerMap(c.answerHeaders);
        if (c.originFault == RelayCase::OriginFault::kNotHttp) {
            // The client gets the origin's lines with Content-Length 0, no prefix and no body.
            map["Content-Length"] = "0";
            return head(c.statusLine, writeMap(map));
        }
        if (c.bodiless) return prefix + head(c.statusLine, writeMap(map));
        // An undeclared answer over kHeldAnswerLimit streams without a length unless heldOnly; any
        // other gets its real length, e.g. 512 KiB gives 524288.
        bool streamedAsReceived = !c.answerDeclared && !heldOnly && c.answerBodySize > kHeldAnswerLimit;
        if (!streamedAsReceived) map["Content-Length"] = std::to_string(c.answerBodySize);
        return prefix + head(c.statusLine, writeMap(map)) + answerBody(c);
    }
    HeaderLines lines = relayedAnswerLines(c.answerHeaders);
    if (c.bodiless) return prefix + head(c.statusLine, writeOrdered(lines));
    // An undeclared, unchunked body up to the limit is held and gets its length last; a chunked
    // one is expected re-chunked with the origin's seed, a broken one as the origin sent it.
    bool held = !c.answerDeclared && !c.answerChunked && c.answerBodySize <= kHeldAnswerLimit;
    if (held) lines.emplace_back("Content-Length", " " + std::to_string(c.answerBodySize));
    std::string body = c.originFault == RelayCase::OriginFault::kBrokenChunk ? originBody(c) : answerBody(c);
    if (c.answerChunked && c.originFault != RelayCase::OriginFault::kBrokenChunk) {
        body = chunked(body, c.id * 2 + 2, c.id % 2 == 0);
    }
    return prefix + head(c.statusLine, writeOrdered(lines)) + body;
}

}  // namespace soak

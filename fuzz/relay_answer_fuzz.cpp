// Fuzzes relayAnswer, the relay's answer path, over bytes in memory: interim
// answers, then the final head and its body as the framing decision says
// (bodiless, no body, a declared length, chunked, or read to the close with
// the switch from holding to streaming). The expected output is built from
// the input's own heads: every line written back in order without the
// hop-by-hop fields, "Connection: close" where the upstream spoke of its
// connection, "Content-Length" set only for a held body, and a body that is
// exactly the bytes that followed the head (a chunked one up to its end as a
// strict reference finds it), never more and never made up.
// Input: byte 0 bit 0 makes the request a HEAD (else GET), bit 1 asks for
// byte-by-byte reads; byte 1 is the hold limit for an answer without a length
// (0 to 255 bytes, so the switch is reached by small inputs); the rest is what
// the upstream sends.
// Accepted errors: StreamException (a head that cannot be read or past its
// limits, conflicting framing, a body that ends before its length, broken
// chunk framing), ConvError and ConvOverflowError (a bad Content-Length).
// Anything else aborts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "chunked_reference.h"
#include "fuzz_support.h"
#include "http/body_framing.h"
#include "http/http.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "proxy/relaying/relay.h"

namespace {

const char kDriver[] = "relay_answer";

enum class Outcome { kDone, kStreamError, kConvError };

struct Expected {
    std::string output;
    Outcome outcome = Outcome::kDone;
};

// The fields as the relay writes them on.
HeaderFields relayedFields(HeaderFields fields) {
    bool spokeOfConnection = fields.has("Connection");
    removeHopByHopFields(fields);
    if (spokeOfConnection) fields.add("Connection", "close");
    return fields;
}

// What the relay must write for `input`, worked out head by head.
Expected expectedRelay(const std::string& input, const std::string& method, size_t holdLimit) {
    Expected expected;
    MemoryStream upstream(input);
    std::string statusLine;
    HeaderFields headers;
    for (;;) {
        try {
            httpGetHead(upstream, statusLine, headers);
        } catch (const Exception&) {
            expected.outcome = Outcome::kStreamError;
            return expected;
        }
        if (!isInterimAnswer(statusLine)) break;
        expected.output += formatHead(statusLine, relayedFields(headers));
    }
    const std::string rest = input.substr(input.size() - upstream.remaining());
    BodyFraming framing;
    try {
        framing = answerFraming(method, statusLine, headers);
    } catch (const FramingConflictException&) {
        expected.outcome = Outcome::kStreamError;
        return expected;
    } catch (const Error&) {
        expected.outcome = Outcome::kConvError;
        return expected;
    }
    headers = relayedFields(headers);
    switch (framing.kind) {
        case BodyFraming::Kind::kBodiless:
        case BodyFraming::Kind::kNone:
            expected.output += formatHead(statusLine, headers);
            break;
        case BodyFraming::Kind::kLength:
            expected.output += formatHead(statusLine, headers) + rest.substr(0, framing.length);
            if (rest.size() < framing.length) expected.outcome = Outcome::kStreamError;
            break;
        case BodyFraming::Kind::kChunked: {
            std::optional<size_t> end = fuzz::ChunkedReference(rest).end();
            expected.output += formatHead(statusLine, headers) + (end ? rest.substr(0, *end) : rest);
            if (!end) expected.outcome = Outcome::kStreamError;
            break;
        }
        case BodyFraming::Kind::kToClose:
            if (rest.size() <= holdLimit) headers.set(kContentLength, std::to_string(rest.size()));
            expected.output += formatHead(statusLine, headers) + rest;
            break;
    }
    return expected;
}

void relayOnce(const std::string& input, const std::string& method, size_t holdLimit, size_t chunk) {
    MemoryStream upstream(input, chunk);
    MemoryStream client;
    RelayBuffer buffer(64);  // small, so bodies take many turns of the copy loop
    Outcome outcome = Outcome::kDone;
    try {
        relayAnswer(upstream, client, method, buffer, holdLimit);
    } catch (const StreamException&) {
        outcome = Outcome::kStreamError;
    } catch (const Error&) {
        outcome = Outcome::kConvError;
    }
    const Expected expected = expectedRelay(input, method, holdLimit);
    fuzz::expect(outcome == expected.outcome, kDriver, "the relay ended otherwise than its input says");
    if (outcome == Outcome::kDone || expected.outcome == Outcome::kStreamError) {
        fuzz::expect(client.output() == expected.output.substr(0, client.output().size()), kDriver,
                     "the client got bytes that the upstream did not send that way");
    }
    if (outcome == Outcome::kDone) {
        fuzz::expect(client.output() == expected.output, kDriver, "the client did not get the whole answer");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string method = (data[0] & 1) ? "HEAD" : "GET";
    const size_t chunk = (data[0] & 2) ? 1 : 0;
    const size_t holdLimit = data[1];
    const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
    fuzz::guard(kDriver, [&] { relayOnce(input, method, holdLimit, chunk); });
    return 0;
}

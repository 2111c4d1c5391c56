// Fuzzes the reading of a message head (httpGetHead within the request
// limits) and the framing decision over bytes in memory. The head must be
// read up to its blank line and no further, keep its lines in order, and come
// back unchanged when written and read again; the framing decision must
// follow its rules: a length only from Content-Length values that all agree
// and no Transfer-Encoding beside them, chunked only from a coding list that
// ends in chunked, and a conflict only where one of the conflict rules holds.
// Input: byte 0 bit 0 asks for byte-by-byte reads; the rest is the message.
// Accepted errors: HttpException "httpGetRaw() Invalid HTTP header.",
// HeadLimitException (a line, the head or the line count past its limit),
// ReadException (the bytes ran out), ConvError and ConvOverflowError (a bad
// Content-Length), FramingConflictException. Anything else aborts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/body_framing.h"
#include "http/http.h"
#include "http/tools.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace {

const char kDriver[] = "http_message";

struct Head {
    std::string startLine;
    HeaderFields fields;
};

bool isAnswer(const Head& head) { return fuzz::startsWith(head.startLine, "HTTP"); }

bool isDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void checkFields(const Head& head) {
    fuzz::expect(head.startLine.size() < kMaxLineLength, kDriver, "a start line beyond the line limit");
    fuzz::expect(head.fields.size() <= kMaxRequestFieldLines, kDriver, "more field lines than the limit");
    for (const HeaderField& field : head.fields) {
        fuzz::expect(!field.name.empty() && field.name.find(':') == std::string::npos, kDriver,
                     "a field name that is empty or holds a colon: " + field.name);
        fuzz::expect(field.name.find('\n') == std::string::npos && field.value.find('\n') == std::string::npos,
                     kDriver, "a field with a line feed");
    }
}

// Writing adds ": " and CR LF to each line; the copy can only be read again
// when every line still fits the limits. An empty value is written as
// "name: " and read back as one space (the reader keeps a lone blank).
bool survivesRewrite(const Head& head) {
    if (head.startLine.size() + 1 >= kMaxLineLength) return false;
    size_t bytes = head.startLine.size() + 4;
    for (const HeaderField& field : head.fields) {
        if (field.value.empty() || field.name.size() + field.value.size() + 3 >= kMaxLineLength) return false;
        bytes += field.name.size() + field.value.size() + 4;
    }
    return bytes <= kMaxHeadBytes;
}

void checkRewrite(const Head& head) {
    MemoryStream copy(formatHead(head.startLine, head.fields));
    Head again;
    httpGetHead(copy, again.startLine, again.fields, HeadLimits{kMaxHeadBytes, kMaxRequestFieldLines});
    fuzz::expect(again.startLine == head.startLine, kDriver, "the start line changed on the way through");
    fuzz::expect(formatHead(again.startLine, again.fields) == formatHead(head.startLine, head.fields), kDriver,
                 "the field lines changed on the way through");
    fuzz::expect(copy.remaining() == 0, kDriver, "bytes left over after the copy");
}

bool endsWith(const std::string& text, size_t end, std::string_view suffix) {
    return end >= suffix.size() && text.compare(end - suffix.size(), suffix.size(), suffix) == 0;
}

std::string withoutLeadingZeros(const std::string& digits) {
    size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : digits.substr(first);
}

// What the framing rules say about a head, worked out from its lines here.
struct FramingFacts {
    bool hasCodings = false;
    bool endsInChunked = false;
    bool hasLength = false;
    bool lengthsAgree = true;
    bool lengthsAreDigits = true;
    bool http10Request = false;
};

FramingFacts framingFacts(const Head& head) {
    FramingFacts facts;
    std::vector<std::string> codings = fieldElements(head.fields, "Transfer-Encoding");
    facts.hasCodings = head.fields.has("Transfer-Encoding");
    facts.endsInChunked = !codings.empty() && sameFieldName(codings.back(), "chunked");
    facts.hasLength = head.fields.has("Content-Length");
    std::vector<std::string> lengths = fieldElements(head.fields, "Content-Length");
    facts.lengthsAreDigits = !lengths.empty();
    for (const std::string& length : lengths) {
        facts.lengthsAreDigits = facts.lengthsAreDigits && isDigits(length);
        facts.lengthsAgree = facts.lengthsAgree && withoutLeadingZeros(length) == withoutLeadingZeros(lengths[0]);
    }
    facts.http10Request = !isAnswer(head) && head.startLine.size() >= 9 &&
                          head.startLine.compare(head.startLine.size() - 9, 9, " HTTP/1.0") == 0;
    return facts;
}

void checkFraming(const Head& head) {
    const FramingFacts facts = framingFacts(head);
    BodyFraming framing;
    try {
        framing = bodyFraming(head.startLine, head.fields);
    } catch (const FramingConflictException&) {
        bool conflict = (facts.hasCodings && facts.hasLength) ||
                        (!facts.hasCodings && facts.lengthsAreDigits && !facts.lengthsAgree) ||
                        (facts.hasCodings && !isAnswer(head) && (!facts.endsInChunked || facts.http10Request));
        fuzz::expect(conflict, kDriver, "a conflict where the rules see none");
        return;
    } catch (const Error&) {
        fuzz::expect(facts.hasLength && !facts.hasCodings, kDriver, "a conversion error without a length to convert");
        return;
    }
    fuzz::expect(!(facts.hasCodings && facts.hasLength), kDriver, "Transfer-Encoding and Content-Length accepted");
    switch (framing.kind) {
        case BodyFraming::Kind::kChunked:
            fuzz::expect(facts.endsInChunked && !facts.http10Request, kDriver, "chunked without the rules' say");
            break;
        case BodyFraming::Kind::kLength:
            fuzz::expect(facts.hasLength && facts.lengthsAreDigits && facts.lengthsAgree, kDriver,
                         "a length from lengths that do not agree");
            break;
        case BodyFraming::Kind::kToClose:
            fuzz::expect(isAnswer(head) || fuzz::startsWith(head.startLine, "POST"), kDriver,
                         "a request other than POST read to the close");
            fuzz::expect(!facts.hasLength && !facts.endsInChunked, kDriver, "read to the close despite a framing");
            break;
        case BodyFraming::Kind::kNone:
            fuzz::expect(!isAnswer(head) && !facts.hasLength && !facts.hasCodings, kDriver,
                         "no body despite a framing");
            break;
        case BodyFraming::Kind::kBodiless:
            fuzz::contractBreak(kDriver, "bodiless from the body rule");
    }
}

void readMessage(const std::string& input, size_t chunk) {
    MemoryStream stream(input, chunk);
    Head head;
    try {
        httpGetHead(stream, head.startLine, head.fields, HeadLimits{kMaxHeadBytes, kMaxRequestFieldLines});
    } catch (const HttpException& error) {
        fuzz::expectMessage(kDriver, error, {"httpGetRaw() Invalid HTTP header."});
        return;
    } catch (const HeadLimitException&) {
        return;
    } catch (const ReadException&) {
        return;
    }
    checkFields(head);
    size_t end = input.size() - stream.remaining();
    fuzz::expect(endsWith(input, end, "\n\n") || endsWith(input, end, "\n\r\n"), kDriver,
                 "the head does not end at a blank line");
    if (survivesRewrite(head)) checkRewrite(head);
    checkFraming(head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzz::guard(kDriver, [&] { readMessage(input, (data[0] & 1) ? 1 : 0); });
    return 0;
}

#include "http/body_framing.h"

#include <vector>

#include "platform/conv.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Answers are the messages whose start line begins with "HTTP".
bool isAnswer(const std::string& startLine) { return startsWith(startLine, "HTTP"); }

// The version that ends a request line.
bool isHttp10Request(const std::string& requestLine) {
    size_t space = requestLine.rfind(' ');
    return space != std::string::npos && requestLine.compare(space + 1, std::string::npos, "HTTP/1.0") == 0;
}

// "Transfer-Encoding" present: chunked when its last coding is.
BodyFraming transferCodedFraming(const std::string& startLine, const HeaderFields& fields) {
    std::vector<std::string> codings = fieldElements(fields, "Transfer-Encoding");
    bool chunked = !codings.empty() && sameFieldName(codings.back(), "chunked");
    if (fields.has(kContentLength)) {
        throw FramingConflictException("bodyFraming() Transfer-Encoding with Content-Length.");
    }
    if (!isAnswer(startLine)) {
        if (!chunked) throw FramingConflictException("bodyFraming() Transfer-Encoding does not end in chunked.");
        if (isHttp10Request(startLine)) throw FramingConflictException("bodyFraming() Chunked HTTP/1.0 request.");
    }
    return {chunked ? BodyFraming::Kind::kChunked : BodyFraming::Kind::kToClose, 0};
}

// "Content-Length" present: one value, however often it is repeated. Every
// element must be a length before they are compared, so a list holding
// something that is no number is a bad length, whatever else it holds.
BodyFraming declaredFraming(const HeaderFields& fields) {
    std::vector<std::string> values = fieldElements(fields, kContentLength);
    if (values.empty()) values.push_back("");  // an empty field: not a length
    std::vector<uint64_t> lengths;
    lengths.reserve(values.size());
    for (const std::string& value : values) lengths.push_back(toUint64(value, kMaxBodyLength));
    for (uint64_t length : lengths) {
        if (length != lengths.front()) {
            throw FramingConflictException("bodyFraming() Conflicting Content-Length values.");
        }
    }
    return {BodyFraming::Kind::kLength, lengths.front()};
}

}  // namespace

BodyFraming bodyFraming(const std::string& startLine, const HeaderFields& fields) {
    if (fields.has("Transfer-Encoding")) return transferCodedFraming(startLine, fields);
    if (fields.has(kContentLength)) return declaredFraming(fields);
    if (isAnswer(startLine) || startsWith(startLine, "POST")) return {BodyFraming::Kind::kToClose, 0};
    return {BodyFraming::Kind::kNone, 0};
}

int statusCode(const std::string& statusLine) {
    size_t space = statusLine.find(' ');
    if (space == std::string::npos || statusLine.size() < space + 4) return -1;
    const char* code = statusLine.data() + space + 1;
    if (!isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2])) return -1;
    if (statusLine.size() > space + 4 && isDigit(code[3])) return -1;  // more than three digits
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

bool isInterimAnswer(const std::string& statusLine) {
    if (!isAnswer(statusLine)) return false;
    int code = statusCode(statusLine);
    return code >= 100 && code <= 199 && code != 101;
}

bool isBodilessAnswer(const std::string& requestMethod, const std::string& statusLine) {
    if (requestMethod == "HEAD") return true;
    if (!isAnswer(statusLine)) return false;
    int code = statusCode(statusLine);
    return (code >= 100 && code <= 199) || code == 204 || code == 304;
}

BodyFraming answerFraming(const std::string& requestMethod, const std::string& statusLine,
                          const HeaderFields& fields) {
    if (isBodilessAnswer(requestMethod, statusLine)) return {BodyFraming::Kind::kBodiless, 0};
    return bodyFraming(statusLine, fields);
}


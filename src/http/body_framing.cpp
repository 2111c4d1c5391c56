#include "http/body_framing.h"

#include "platform/conv.h"

namespace {


bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Answers are the messages whose start line begins with "HTTP".
bool isAnswer(const std::string& startLine) { return startsWith(startLine, "HTTP"); }

}  // namespace

BodyFraming bodyFraming(const std::string& startLine, const HeaderMap& headers) {
    BodyFraming framing;
    if (!startsWith(startLine, "POST") && !isAnswer(startLine)) return framing;
    auto declared = headers.find(kContentLength);
    if (declared == headers.end()) {
        framing.kind = BodyFraming::Kind::kToClose;
    } else {
        framing.kind = BodyFraming::Kind::kLength;
        framing.length = toUint64(declared->second, kMaxBodyLength);
    }
    return framing;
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
                          const HeaderMap& headers) {
    if (isBodilessAnswer(requestMethod, statusLine)) return {BodyFraming::Kind::kBodiless, 0};
    return bodyFraming(statusLine, headers);
}

/*
 * Parses JSON text strictly into a JsonValue tree by recursive descent: the Parser walks one byte
 * offset through the text and throws JsonError naming that offset at the first fault. Objects
 * reject repeated names, numbers keep their source text, and strings are checked as UTF-8 with
 * escapes decoded to UTF-8. The JsonValue accessors throw the same error when a value has the
 * wrong type or lacks the member or item asked for.
 */
#include "support/json_value.h"

#include <cctype>
#include <cstdint>

#include "platform/utf8.h"

namespace fake {

namespace {

// Keeps a reference to the text, which must outlive it; parseJson's argument does for the length
// of the call.
class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}

    // Only whitespace may follow the value: parsing "1 2" fails at byte 2.
    JsonValue document() {
        JsonValue value = parseValue();
        skipSpace();
        if (at_ != text_.size()) fail("text after the value");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) {
        throw JsonError("JSON: " + what + " at byte " + std::to_string(at_));
    }
    bool atEnd() const { return at_ >= text_.size(); }
    // Returning '\0' at the end makes the caller's check fail instead of reading past the text.
    char peek() const { return atEnd() ? '\0' : text_[at_]; }
    void expect(char c) {
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++at_;
    }
    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }
    void word(const std::string& literal) {
        if (text_.compare(at_, literal.size(), literal) != 0) fail("bad literal");
        at_ += literal.size();
    }

    // Any other first byte goes to parseNumber and fails there as "expected a digit"; false and
    // null leave the boolean and type as default-constructed.
    JsonValue parseValue() {
        skipSpace();
        JsonValue value;
        switch (peek()) {
            case '{': parseObject(value); break;
            case '[': parseArray(value); break;
            case '"':
                value.type = JsonValue::Type::kString;
                value.text = parseString();
                break;
            case 't': word("true"); value.type = JsonValue::Type::kBool; value.boolean = true; break;
            case 'f': word("false"); value.type = JsonValue::Type::kBool; break;
            case 'n': word("null"); break;
            default: parseNumber(value);
        }
        return value;
    }

    // A comma must be followed by another member, so {"a":1,} fails with "expected a name".
    void parseObject(JsonValue& value) {
        value.type = JsonValue::Type::kObject;
        expect('{');
        skipSpace();
        if (peek() == '}') {
            ++at_;
            return;
        }
        for (;;) {
            skipSpace();
            if (peek() != '"') fail("expected a name");
            std::string name = parseString();
            skipSpace();
            expect(':');
            // emplace refuses a name already present, so {"a":1,"a":2} fails rather than keeping
            // either value.
            if (!value.members.emplace(name, parseValue()).second) fail("name given twice: " + name);
            skipSpace();
            if (peek() == '}') {
                ++at_;
                return;
            }
            expect(',');
        }
    }

    // A trailing comma, as in [1,], sends ']' to parseNumber, which fails.
    void parseArray(JsonValue& value) {
        value.type = JsonValue::Type::kArray;
        expect('[');
        skipSpace();
        if (peek() == ']') {
            ++at_;
            return;
        }
        for (;;) {
            value.items.push_back(parseValue());
            skipSpace();
            if (peek() == ']') {
                ++at_;
                return;
            }
            expect(',');
        }
    }

    void digits() {
        if (!std::isdigit(static_cast<unsigned char>(peek()))) fail("expected a digit");
        while (std::isdigit(static_cast<unsigned char>(peek()))) ++at_;
    }

    // Follows JSON's number form: a leading 0 stands alone, so "01" stops after the 0 and the
    // caller fails on the 1; a '.' or an exponent needs digits after it. "-0.5e+3" is kept as that
    // text, unconverted.
    void parseNumber(JsonValue& value) {
        size_t start = at_;
        if (peek() == '-') ++at_;
        if (peek() == '0') {
            ++at_;
        } else {
            digits();
        }
        if (peek() == '.') {
            ++at_;
            digits();
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            digits();
        }
        value.type = JsonValue::Type::kNumber;
        value.text = text_.substr(start, at_ - start);
    }

    // Reads four hex digits, most significant first: "00e9" gives 0xE9.
    uint32_t hex4() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = peek();
            ++at_;
            value <<= 4;
            if (c >= '0' && c <= '9') value |= c - '0';
            else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
            else fail("bad \\u escape");
        }
        return value;
    }

    uint32_t escape() {
        char c = peek();
        ++at_;
        switch (c) {
            case '"': return '"';
            case '\\': return '\\';
            case '/': return '/';
            case 'b': return '\b';
            case 'f': return '\f';
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            case 'u': break;
            default: fail("bad escape");
        }
        uint32_t unit = hex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail("a lone low surrogate");
        if (unit < 0xD800 || unit > 0xDBFF) return unit;
        if (peek() != '\\') fail("a lone high surrogate");
        ++at_;
        expect('u');
        uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("a high surrogate without its low one");
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }

    // One UTF-8 character taken whole, its form checked strictly.
    void utf8Character(std::string& out) {
        // The lead byte fixes the length; continuation bytes 80 to BF, C0, C1 and F5 to FF are
        // never valid leads and get length 0.
        auto lead = static_cast<unsigned char>(peek());
        size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (length == 0 || at_ + length > text_.size()) fail("invalid UTF-8");
        // 0x7F >> length keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four.
        uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t i = 1; i < length; ++i) {
            auto byte = static_cast<unsigned char>(text_[at_ + i]);
            if ((byte & 0xC0) != 0x80) fail("invalid UTF-8");
            value = value << 6 | (byte & 0x3F);
        }
        // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates (ED A0 80 is
        // 0xD800) and values past 0x10FFFF (F4 90 80 80).
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < kLeast[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) fail("invalid UTF-8");
        // Valid bytes are copied unchanged, not re-encoded.
        out.append(text_, at_, length);
        at_ += length;
    }

    std::string parseString() {
        expect('"');
        std::string out;
        for (;;) {
            if (atEnd()) fail("a string without its end");
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++at_;
                return out;
            }
            // Bytes below 0x20 are refused raw; they may appear only as escapes.
            if (c < 0x20) fail("a raw control byte in a string");
            if (c == '\\') {
                ++at_;
                appendUtf8(out, escape());
            } else {
                utf8Character(out);
            }
        }
    }

    const std::string& text_;
    size_t at_ = 0;
};

}  // namespace

// Throws both for a value that is not an object and for a missing name.
const JsonValue& JsonValue::operator[](const std::string& name) const {
    auto found = members.find(name);
    if (type != Type::kObject || found == members.end()) throw JsonError("JSON: no member " + name);
    return found->second;
}

const JsonValue& JsonValue::operator[](size_t index) const {
    if (type != Type::kArray || index >= items.size()) throw JsonError("JSON: no item " + std::to_string(index));
    return items[index];
}

long long JsonValue::integer() const {
    // Any fraction or exponent is refused, even "1.0" or "1e2"; std::stoll throws
    // std::out_of_range for digits beyond long long.
    if (type != Type::kNumber || text.find_first_of(".eE") != std::string::npos) throw JsonError("JSON: no integer");
    return std::stoll(text);
}

const std::string& JsonValue::string() const {
    if (type != Type::kString) throw JsonError("JSON: no string");
    return text;
}

// The Parser lives only for this call, while text is alive.
JsonValue parseJson(const std::string& text) { return Parser(text).document(); }

}  // namespace fake

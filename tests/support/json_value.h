// A strict JSON reader for the tests of the proxy's JSON answers: it takes
// exactly the grammar of RFC 8259 (no trailing commas, no raw control bytes
// in strings, every string well-formed UTF-8, checked here on its own, \u
// escapes with paired surrogates), decodes strings to UTF-8 and keeps numbers
// as their text.
// Anything else is a JsonError naming where it stopped.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake {

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JsonValue {
    enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
    Type type = Type::kNull;
    bool boolean = false;
    std::string text;  // a string's decoded bytes, or a number as written
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;  // a name given twice is an error

    // The member or item; JsonError when there is none.
    const JsonValue& operator[](const std::string& name) const;
    const JsonValue& operator[](size_t index) const;
    bool isNull() const { return type == Type::kNull; }
    // The value of a number that is a whole number; JsonError otherwise.
    long long integer() const;
    // A string's bytes; JsonError for another type.
    const std::string& string() const;
};

// The one value that `text` holds, white space around it allowed.
JsonValue parseJson(const std::string& text);

}  // namespace fake

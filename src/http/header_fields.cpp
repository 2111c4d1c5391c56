/*
 * Keeps a message's header lines as a vector of (name, value) pairs in arrival order, and answers
 * every lookup by a linear scan that compares names case-insensitively. last scans from the back
 * so the latest line wins, while all keeps the lines' order. set and remove edit the vector in
 * place. fieldElements splits comma lists out of every line of one name. removeHopByHopFields uses
 * those elements from "Connection" to pick extra names to drop, then clears them and the fixed
 * list in a single removeIf pass.
 */
#include "http/header_fields.h"

#include <algorithm>

namespace {

// Room for the lines of most heads at once, so that reading one grows the
// list once rather than line by line.
constexpr size_t kUsualFieldCount = 16;

// Folds only A–Z, so the comparison does not depend on locale and bytes outside ASCII must match
// exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isOptionalWhitespace(char c) { return c == ' ' || c == '\t'; }

const char* const kHopByHopFields[] = {"Connection", "Proxy-Connection", "Keep-Alive",
                                       "TE",         "Upgrade",          "Proxy-Authorization"};
// Fields that a "Connection" line cannot take away: they frame the body or
// name the host the message is for.
const char* const kKeptFields[] = {"Content-Length", "Transfer-Encoding", "Host"};

bool isOneOf(std::string_view name, const char* const* first, const char* const* last) {
    return std::any_of(first, last, [&](const char* listed) { return sameFieldName(name, listed); });
}

}  // namespace

bool sameFieldName(std::string_view a, std::string_view b) {
    // Different lengths can never match, so the byte loop runs only on equal sizes; for example
    // "te" equals "TE".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

void HeaderFields::add(std::string name, std::string value) {
    // Reserves only for the first line of an empty list, so later adds reuse that room until more
    // than 16 lines arrive.
    if (fields_.empty()) fields_.reserve(kUsualFieldCount);
    fields_.push_back({std::move(name), std::move(value)});
}

const std::string* HeaderFields::last(std::string_view name) const {
    for (auto field = fields_.rbegin(); field != fields_.rend(); ++field) {
        // The returned pointer points into fields_ and becomes invalid after any add, set, remove
        // or clear.
        if (sameFieldName(field->name, name)) return &field->value;
    }
    return nullptr;
}

std::vector<std::string> HeaderFields::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const HeaderField& field : fields_) {
        if (sameFieldName(field.name, name)) values.push_back(field.value);
    }
    return values;
}

void HeaderFields::set(std::string_view name, std::string value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const HeaderField& field) { return sameFieldName(field.name, name); });
    if (first == fields_.end()) {
        fields_.push_back({std::string(name), std::move(value)});
        return;
    }
    // The first matching line keeps its place and the later duplicates are dropped in order: with
    // A:1, B:2, a:3, calling set("A", "x") leaves A:x, B:2.
    first->value = std::move(value);
    fields_.erase(std::remove_if(first + 1, fields_.end(),
                                 [&](const HeaderField& field) { return sameFieldName(field.name, name); }),
                  fields_.end());
}

void HeaderFields::remove(std::string_view name) {
    removeIf([&](const std::string& other) { return sameFieldName(other, name); });
}

std::vector<std::string> fieldElements(const HeaderFields& fields, std::string_view name) {
    std::vector<std::string> elements;
    for (const std::string& value : fields.all(name)) {
        size_t start = 0;
        // Using <= also visits the piece after a trailing comma and an empty value, and start =
        // size + 1 ends the loop; "a, ,b," gives "a" and "b".
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            if (comma == std::string::npos) comma = value.size();
            size_t first = start;
            size_t last = comma;
            while (first < last && isOptionalWhitespace(value[first])) ++first;
            while (last > first && isOptionalWhitespace(value[last - 1])) --last;
            if (last > first) elements.push_back(value.substr(first, last - first));
            start = comma + 1;
        }
    }
    return elements;
}

void removeHopByHopFields(HeaderFields& fields) {
    std::vector<std::string> named = fieldElements(fields, "Connection");
    // Takes out the kept fields first, so "Connection: Host, Foo" drops only Foo.
    named.erase(std::remove_if(named.begin(), named.end(),
                               [](const std::string& name) {
                                   return isOneOf(name, std::begin(kKeptFields), std::end(kKeptFields));
                               }),
                named.end());
    // One pass drops both the fixed hop-by-hop names and the names that "Connection" listed.
    fields.removeIf([&](const std::string& name) {
        return isOneOf(name, std::begin(kHopByHopFields), std::end(kHopByHopFields)) ||
               std::any_of(named.begin(), named.end(), [&](const std::string& other) { return sameFieldName(name, other); });
    });
}

// The header fields of an HTTP message: every line, in the order received,
// repeated names included, as (name, value) pairs split and trimmed the way the
// head reader splits them. Lookups match names case-insensitively; where one
// value is wanted, the last line of that name gives it. One type serves every
// message: relayed requests and answers and the YP download. Owned by one
// thread at a time; no shared state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct HeaderField {
    std::string name;
    std::string value;
};

class HeaderFields {
public:
    HeaderFields() = default;
    HeaderFields(std::initializer_list<HeaderField> fields) : fields_(fields) {}

    // Appends a line at the end.
    void add(std::string name, std::string value);
    // The value of the last line named `name`, or nullptr when there is none.
    const std::string* last(std::string_view name) const;
    // The values of every line named `name`, in order.
    std::vector<std::string> all(std::string_view name) const;
    bool has(std::string_view name) const { return last(name) != nullptr; }
    // One line `name: value`: the first line of that name takes the value and
    // the later ones go; without one, the line is appended.
    void set(std::string_view name, std::string value);
    // Drops every line named `name`.
    void remove(std::string_view name);
    // Drops every line whose name `drop(name)` takes, in one pass.
    template <typename Predicate>
    void removeIf(Predicate drop) {
        fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                     [&](const HeaderField& field) { return drop(field.name); }),
                      fields_.end());
    }

    size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    void clear() { fields_.clear(); }
    std::vector<HeaderField>::const_iterator begin() const { return fields_.begin(); }
    std::vector<HeaderField>::const_iterator end() const { return fields_.end(); }

private:
    std::vector<HeaderField> fields_;
};

// ASCII case-insensitive equality of two field names.
bool sameFieldName(std::string_view a, std::string_view b);

// The comma-separated elements of every line named `name`, trimmed of spaces
// and tabs, empty elements dropped, in order.
std::vector<std::string> fieldElements(const HeaderFields& fields, std::string_view name);

// Drops the hop-by-hop fields of a relayed message: those that its
// "Connection" lines name, and "Connection", "Proxy-Connection", "Keep-Alive",
// "TE", "Upgrade" and "Proxy-Authorization" themselves. The fields that frame
// the body and "Host" stay whatever "Connection" names, so that the framing
// the proxy read is the framing the next hop reads.
void removeHopByHopFields(HeaderFields& fields);

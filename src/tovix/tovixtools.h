// Lookup of the raw data channel in a YP's channel list (index.txt): the line
// whose channel carries the list itself, and from it the channel id and the
// tracker (tip) address that a stream handle needs. Pure functions over the
// list's bytes; called by the YP index service under its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// index.txt: one channel per line, fields separated by "<>".
constexpr const char* kIndexFieldDelimiter = "<>";
constexpr size_t kIndexFieldCount = 19;
constexpr size_t kIndexFieldName = 0;
constexpr size_t kIndexFieldChannelId = 1;
constexpr size_t kIndexFieldTip = 2;
constexpr size_t kIndexFieldGenre = 4;
constexpr size_t kIndexFieldType = 9;
// Tracker port when the tip names none.
constexpr uint16_t kDefaultTipPort = 7144;

// The raw data channel's entry; both strings are copies owned by the record.
struct IndexEntry {
    std::string tipHost;
    uint16_t tipPort = 0;
    std::string channelId;
};

// True when the whole name is "index.txt" or "index_<a-z, one or more>.txt",
// as the pattern "^index(_[a-z]+)?\.txt$" matches it.
bool isRawIndexName(std::string_view name);

// A tip field's parts, parts of the field.
struct TipParts {
    std::string_view host;                 // one or more bytes, no colon
    std::optional<std::string_view> port;  // one or more digits
};

// Splits a tip field as the pattern "([^:]+):?([0-9]+)?" searches it: the host
// runs from the first byte that is not a colon to the next colon or the end;
// the port is the digits right after that colon, if any. Nothing when the
// field is empty or all colons.
std::optional<TipParts> splitTip(std::string_view tip);

// True when the fields of one line describe the raw data channel: 19 fields,
// type exactly "RAW", an empty genre and a name that isRawIndexName accepts.
bool isRawIndexEntry(const std::vector<std::string>& fields);

// Finds the first line that passes isRawIndexEntry and has a usable tip, and
// fills `entry` from it. `entry` is reset to its empty values first. Lines end
// at CR LF, CR or LF. ConvOverflowError when the chosen tip's port exceeds 65535.
bool findRawIndexEntry(const std::string& text, IndexEntry& entry);

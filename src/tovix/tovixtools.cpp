#include "tovix/tovixtools.h"

#include <cstring>

#include "platform/conv.h"
#include "platform/regex.h"

namespace {

// Lines end at CR LF, a lone CR or a lone LF; a last line without an end
// counts when it is not empty.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

// Splits at every delimiter: empty text between delimiters or after a final
// delimiter is a field; an empty line has no fields.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    if (line.empty()) return fields;
    const size_t delimiterLength = std::strlen(kIndexFieldDelimiter);
    size_t start = 0;
    for (;;) {
        size_t end = line.find(kIndexFieldDelimiter, start);
        if (end == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, end - start));
        start = end + delimiterLength;
    }
}

// Takes the tracker address from the tip field; false when it names no host.
bool readTip(const std::string& tip, IndexEntry& entry) {
    static const Regex tipPattern("([^:]+):?([0-9]+)?");
    RegexMatch match;
    if (!tipPattern.search(tip, match)) return false;
    entry.tipHost = match.group(1);
    entry.tipPort = match.present(2) ? toUint16(match.group(2)) : kDefaultTipPort;
    return true;
}

}  // namespace

bool isRawIndexEntry(const std::vector<std::string>& fields) {
    static const Regex namePattern("^index(_[a-z]+)?\\.txt$");
    if (fields.size() != kIndexFieldCount) return false;
    if (fields[kIndexFieldType] != "RAW") return false;
    if (!fields[kIndexFieldGenre].empty()) return false;
    return namePattern.search(fields[kIndexFieldName]);
}

bool findRawIndexEntry(const std::string& text, IndexEntry& entry) {
    entry = IndexEntry();
    for (const std::string& line : splitLines(text)) {
        std::vector<std::string> fields = splitFields(line);
        if (!isRawIndexEntry(fields)) continue;
        entry.channelId = fields[kIndexFieldChannelId];
        if (readTip(fields[kIndexFieldTip], entry)) return true;
    }
    entry = IndexEntry();
    return false;
}

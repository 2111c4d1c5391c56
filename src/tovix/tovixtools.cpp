#include "tovix/tovixtools.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/conv.h"
#include "platform/text_scan.h"

namespace {

// The line of `text` that begins at `start`; `start` moves to the next one.
// Lines end at CR LF, a lone CR or a lone LF; a last line without an end
// counts when it is not empty. Nothing is copied, so a long list costs no
// more memory than itself.
std::string_view nextLine(std::string_view text, size_t& start) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    return line;
}

// Splits at every delimiter: empty text between delimiters or after a final
// delimiter is a field; an empty line has no fields. With `fields` null, only
// counts them.
size_t splitFields(std::string_view line, std::vector<std::string>* fields) {
    if (line.empty()) return 0;
    const size_t delimiterLength = std::strlen(kIndexFieldDelimiter);
    size_t count = 1;
    size_t start = 0;
    for (size_t end; (end = line.find(kIndexFieldDelimiter, start)) != std::string_view::npos; ++count) {
        if (fields) fields->emplace_back(line.substr(start, end - start));
        start = end + delimiterLength;
    }
    if (fields) fields->emplace_back(line.substr(start));
    return count;
}

// Takes the tracker address from the tip field; false when it names no host.
bool readTip(const std::string& tip, IndexEntry& entry) {
    std::optional<TipParts> parts = splitTip(tip);
    if (!parts) return false;
    entry.tipHost = parts->host;
    entry.tipPort = parts->port ? toUint16(std::string(*parts->port)) : kDefaultTipPort;
    return true;
}

}  // namespace

bool isRawIndexName(std::string_view name) {
    constexpr std::string_view kStem = "index";
    constexpr std::string_view kExtension = ".txt";
    if (name.size() < kStem.size() + kExtension.size()) return false;
    if (!name.starts_with(kStem) || !name.ends_with(kExtension)) return false;
    std::string_view suffix = name.substr(kStem.size(), name.size() - kStem.size() - kExtension.size());
    if (suffix.empty()) return true;
    return suffix.size() > 1 && suffix[0] == '_' &&
           text_scan::runEnd(suffix, 1, text_scan::isLowerLetter) == suffix.size();
}

std::optional<TipParts> splitTip(std::string_view tip) {
    size_t hostStart = tip.find_first_not_of(':');
    if (hostStart == std::string_view::npos) return std::nullopt;
    size_t hostEnd = std::min(tip.find(':', hostStart), tip.size());
    return TipParts{tip.substr(hostStart, hostEnd - hostStart), text_scan::colonPortAt(tip, hostEnd)};
}

bool isRawIndexEntry(const std::vector<std::string>& fields) {
    if (fields.size() != kIndexFieldCount) return false;
    if (fields[kIndexFieldType] != "RAW") return false;
    if (!fields[kIndexFieldGenre].empty()) return false;
    return isRawIndexName(fields[kIndexFieldName]);
}

bool findRawIndexEntry(const std::string& text, IndexEntry& entry) {
    entry = IndexEntry();
    std::vector<std::string> fields;
    for (size_t start = 0; start < text.size();) {
        std::string_view line = nextLine(text, start);
        // Only a line of the entry's length is copied into its fields.
        if (splitFields(line, nullptr) != kIndexFieldCount) continue;
        fields.clear();
        splitFields(line, &fields);
        if (!isRawIndexEntry(fields)) continue;
        entry.channelId = fields[kIndexFieldChannelId];
        if (readTip(fields[kIndexFieldTip], entry)) return true;
    }
    entry = IndexEntry();
    return false;
}

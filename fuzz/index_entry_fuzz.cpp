// Fuzzes findRawIndexEntry on arbitrary list texts. Besides the allowed
// error, it checks what a found entry may hold, that the entry is reset first,
// and that an extra line end at either end of the text (an empty line before,
// a line end after the last line) changes nothing.
// The only accepted error is ConvOverflowError (a tip port beyond 65535).
// Anything else aborts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/errors.h"
#include "tovix/tovixtools.h"

namespace {

const char kDriver[] = "index_entry";

struct Lookup {
    bool found = false;
    bool overflow = false;
    IndexEntry entry;

    bool operator==(const Lookup& other) const {
        return found == other.found && overflow == other.overflow && entry.tipHost == other.entry.tipHost &&
               entry.tipPort == other.entry.tipPort && entry.channelId == other.entry.channelId;
    }
};

bool holdsLineEnd(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

Lookup lookUp(const std::string& text) {
    Lookup result;
    result.entry = IndexEntry{"stale host", 1, "stale id"};
    try {
        result.found = findRawIndexEntry(text, result.entry);
    } catch (const ConvOverflowError& error) {
        fuzz::expect(fuzz::startsWith(error.message(), "Error: overflow "), kDriver,
                     "ConvOverflowError with the message " + error.message());
        result.overflow = true;
        return result;
    }
    const IndexEntry& entry = result.entry;
    if (!result.found) {
        fuzz::expect(entry.tipHost.empty() && entry.tipPort == 0 && entry.channelId.empty(), kDriver,
                     "an entry left filled by a failed lookup");
        return result;
    }
    fuzz::expect(!entry.tipHost.empty(), kDriver, "a found entry without a tip host");
    fuzz::expect(entry.tipHost.find(':') == std::string::npos, kDriver, "a tip host with a colon");
    fuzz::expect(!holdsLineEnd(entry.tipHost) && !holdsLineEnd(entry.channelId), kDriver,
                 "a field that runs over a line end");
    fuzz::expect(entry.tipHost.find(kIndexFieldDelimiter) == std::string::npos &&
                     entry.channelId.find(kIndexFieldDelimiter) == std::string::npos,
                 kDriver, "a field that runs over a delimiter");
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::guard(kDriver, [&] {
        Lookup plain = lookUp(text);
        fuzz::expect(lookUp("\n" + text) == plain, kDriver, "an empty first line changed the result");
        fuzz::expect(lookUp(text + "\n") == plain, kDriver, "a line end after the last line changed the result");
    });
    return 0;
}

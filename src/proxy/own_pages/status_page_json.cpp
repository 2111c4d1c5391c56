/*
 * Renders a ProgramStatus as one JSON object for scripts, through a JsonWriter that tracks nesting
 * itself, so the field functions only name members and give values. formatStatusJson writes the
 * program facts at the top level, then objects for connections, workers and the index cache, an
 * array with one object per index, and the stream library's counters. Optional objects appear as
 * null rather than being left out, and nothing is kept between calls.
 */
#include "proxy/own_pages/status_page_json.h"

#include <vector>

#include "platform/format.h"
#include "platform/utf8.h"

namespace {

// Writes one JSON document, two blanks of indent a level. Names and the
// structure come from this file; strings may hold any bytes and go through
// `string`, the one place that escapes them.
class JsonWriter {
public:
    // Every value, container and member name starts with separate(). Calls must pair each name
    // with exactly one value and each begin with its end, or the commas and indentation go wrong.
    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // A member's name; the value follows.
    void name(const char* memberName) {
        separate();
        quote(memberName);
        out_ += ": ";
        named_ = true;
    }
    void string(std::string_view text) {
        separate();
        quote(text);
    }
    void number(uint64_t value) { scalar(format("%llu", static_cast<unsigned long long>(value))); }
    void signedNumber(int64_t value) { scalar(format("%lld", static_cast<long long>(value))); }
    void boolean(bool value) { scalar(value ? "true" : "false"); }
    void null() { scalar("null"); }
    // Returns a copy with a final LF added; the writer itself is unchanged.
    std::string finish() { return out_ + "\n"; }

private:
    void scalar(const std::string& text) {
        separate();
        out_ += text;
    }
    // A new level starts out empty, so its first entry gets no comma and an empty container closes
    // as "{}" or "[]" on the same line.
    void open(char bracket) {
        separate();
        out_ += bracket;
        empty_.push_back(true);
    }
    // Pops before newLine so the closing bracket is indented at the parent's level; {"a": 1} comes
    // out as "{", then "\n  \"a\": 1", then "\n}".
    void close(char bracket) {
        bool wasEmpty = empty_.back();
        empty_.pop_back();
        if (!wasEmpty) newLine();
        out_ += bracket;
    }
    // A comma and a new line before each value but the first of its level;
    // nothing between a name and its value.
    void separate() {
        // After a name the value follows on the same line, so the flag is cleared and nothing is
        // written. With no level open, as before the outer object, nothing is written either.
        if (named_) {
            named_ = false;
            return;
        }
        if (empty_.empty()) return;
        if (!empty_.back()) out_ += ',';
        empty_.back() = false;
        newLine();
    }
    // Two blanks per open level: a top-level member gets 2, and a member of an index object inside
    // the array gets 6.
    void newLine() { out_ += "\n" + std::string(2 * empty_.size(), ' '); }
    void quote(std::string_view text);

    std::string out_;
    std::vector<bool> empty_;  // per open level: nothing in it yet
    bool named_ = false;
};

void JsonWriter::quote(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (size_t at = 0; at < text.size();) {
        char32_t character;
        at += decodeUtf8(text, at, character);
        switch (character) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                if (character < 0x20 || character == 0x7F) {
                    out_ += "\\u00";
                    out_ += kHex[character >> 4];
                    out_ += kHex[character & 0xF];
                } else {
                    appendUtf8(out_, character);
                }
        }
    }
    out_ += '"';
}

// A member of each kind: the name, then its value.
void member(JsonWriter& json, const char* name, std::string_view text) {
    json.name(name);
    json.string(text);
}

// Integers of every width, such as the uint16_t port, uint32_t times and size_t counts, come here
// widened to uint64_t. Literals and strings take the string_view overload.
void member(JsonWriter& json, const char* name, uint64_t value) {
    json.name(name);
    json.number(value);
}

// A member that holds an object, or null when `present` is false; `fill`
// writes the object's members.
template <typename Fill>
void objectMember(JsonWriter& json, const char* name, bool present, Fill fill) {
    json.name(name);
    if (!present) {
        json.null();
        return;
    }
    json.beginObject();
    fill();
    json.endObject();
}

void moment(JsonWriter& json, const char* at, const char* atIso, uint32_t time) {
    member(json, at, time);
    member(json, atIso, utcText(time));
}

// "at", "at_iso" and "age_seconds" of a moment before `now`.
void momentWithAge(JsonWriter& json, uint32_t time, uint32_t now) {
    moment(json, "at", "at_iso", time);
    // secondsBefore gives 0 for a time after `now`, so age_seconds never wraps to a huge unsigned
    // value.
    member(json, "age_seconds", secondsBefore(now, time));
}

// These are fixed snake_case names for scripts, separate from sourceText's words; kNone and any
// other value give "none".
const char* sourceName(IndexSource source) {
    switch (source) {
        case IndexSource::kYpData: return "yp_data";
        case IndexSource::kYpCache: return "yp_cache";
        case IndexSource::kTovixData: return "tovix_data";
        case IndexSource::kFailure: return "failure";
        case IndexSource::kNone: break;
    }
    return "none";
}

void programFields(JsonWriter& json, const ProgramStatus& status, uint32_t now) {
    member(json, "program", "tovix_proxy");
    member(json, "version", TOVIX_PROXY_VERSION);
    member(json, "listening_on", format("127.0.0.1:%u", status.port));
    member(json, "port", status.port);
    member(json, "peercast_server", status.peercastAddress);
    moment(json, "started_at", "started_at_iso", status.startTime);
    member(json, "uptime_seconds", status.uptimeSeconds);
    moment(json, "now", "now_iso", now);
}

void connectionFields(JsonWriter& json, const ConnectionCounts& counts) {
    auto now = [&counts](Activity activity) { return counts.now[static_cast<size_t>(activity)]; };
    objectMember(json, "connections", true, [&] {
        member(json, "in_service_now", counts.inServiceNow);
        member(json, "waiting_for_head", now(Activity::kWaitingForHead));
        member(json, "relaying", now(Activity::kRelaying));
        member(json, "answering_locally", now(Activity::kAnsweringLocally));
        member(json, "answering_index", now(Activity::kAnsweringIndex));
        member(json, "tunnelling", now(Activity::kTunnelling));
        member(json, "most_at_once", counts.mostAtOnce);
        member(json, "served_since_start", counts.servedSinceStart);
        member(json, "tunnels_open_now", now(Activity::kTunnelling));
        member(json, "tunnels_since_start", counts.tunnelsSinceStart);
    });
}

void workerFields(JsonWriter& json, const WorkerCounts& workers) {
    objectMember(json, "workers", true, [&] {
        member(json, "threads_now", workers.workers);
        member(json, "serving", workers.busy);
        member(json, "idle", workers.idle);
        member(json, "most_serving_at_once", workers.mostBusy);
        member(json, "started_since_start", workers.startedSinceStart);
        member(json, "gone_since_start", workers.retiredSinceStart);
    });
}

void indexCacheFields(JsonWriter& json, const IndexCopyTotals& copies) {
    objectMember(json, "index_cache", true, [&] {
        member(json, "downloaded_copies", copies.count);
        member(json, "bytes", copies.bytes);
        member(json, "downloading_bytes", copies.downloading);
        member(json, "budget_bytes", copies.budget);
    });
}

// The list last downloaded; null when nothing was.
void downloadedCopy(JsonWriter& json, const IndexStatus& index, uint32_t now) {
    // Present once anything was downloaded; a dropped copy has kept false and bytes null, and
    // still gives its download time.
    objectMember(json, "downloaded_copy", index.fetchTime != 0, [&] {
        json.name("kept");
        json.boolean(index.hasCopy);
        json.name("bytes");
        if (index.hasCopy) {
            json.number(index.dataSize);
        } else {
            json.null();
        }
        momentWithAge(json, index.fetchTime, now);
    });
}

// Where the last answer came from and when; null before the first.
void lastAnswer(JsonWriter& json, const IndexStatus& index, uint32_t now) {
    // Presence follows lastSource: kNone writes null.
    objectMember(json, "last_answer", index.lastSource != IndexSource::kNone, [&] {
        member(json, "source", sourceName(index.lastSource));
        momentWithAge(json, index.lastAnswerTime, now);
    });
}

void streamHandle(JsonWriter& json, const IndexStatus& index, uint32_t now) {
    const TovixStatus& handle = index.handle;
    objectMember(json, "stream_handle", index.hasHandle, [&] {
        member(json, "url", handle.url);
        // state gives stateText's words and state_code the raw signed code, so a script can test
        // the number while a person reads the words.
        member(json, "state", stateText(handle.lastError));
        json.name("state_code");
        json.signedNumber(handle.lastError);
        objectMember(json, "newest_frame", handle.storeTime != 0, [&] {
            member(json, "bytes", handle.length);
            momentWithAge(json, handle.storeTime, now);
        });
        json.name("last_error");
        // An empty message is written as null, so scripts test for null rather than for "".
        if (handle.lastMessage.empty()) {
            json.null();
        } else {
            json.string(handle.lastMessage);
        }
        member(json, "keys", handle.keyCount);
    });
}

void indexFields(JsonWriter& json, const IndexStatus& index, uint32_t now) {
    json.beginObject();
    member(json, "url", index.url);
    lastAnswer(json, index, now);
    downloadedCopy(json, index, now);
    streamHandle(json, index, now);
    json.endObject();
}

void libraryFields(JsonWriter& json, const ProgramStatus& status) {
    objectMember(json, "stream_library", true, [&] {
        member(json, "sync_give_ups", status.syncLimitCount);
        member(json, "stream_type_give_ups", status.streamTypeErrorCount);
        // The limit is given beside both counters, so a script can tell that a counter has reached
        // it without knowing the constant.
        member(json, "give_up_limit", tovix::kGlobalGiveUpLimit);
    });
}

}  // namespace

// The member order of the document is fixed by this call sequence; indexes keep the order of
// status.indexes.
std::string formatStatusJson(const ProgramStatus& status, uint32_t now) {
    JsonWriter json;
    json.beginObject();
    programFields(json, status, now);
    connectionFields(json, status.connections);
    workerFields(json, status.workers);
    indexCacheFields(json, status.indexCopies);
    json.name("indexes");
    json.beginArray();
    for (const IndexStatus& index : status.indexes) indexFields(json, index, now);
    json.endArray();
    libraryFields(json, status);
    json.endObject();
    return json.finish();
}

// Fuzzes the TVXP reader over bytes in memory: frame elements one after
// another, each id followed by readData for the elements that the receive
// thread decodes and skipData for the others, with a fresh reader per element
// over the same source. "keyn" and "lift" payloads feed the key store as the
// receive thread would.
// Input: byte 0 picks the key store scenario (bits 0-1) and byte-by-byte
// reads (bit 4); the rest is the stream.
// Accepted outcomes: StreamExceptionEx (code 0, a reader message) and reading
// on; AbortException (port check or lost keys) and ReadException (the bytes
// ran out) end the input. Anything else aborts. Each block is also passed
// over with skipData on a copy of the input: both must read the same bytes
// and agree on its framing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/clock.h"
#include "platform/inflate.h"
#include "platform/stream.h"
#include "tovix/exception.h"
#include "tovix/key.h"
#include "tovix/tvxp.h"

namespace {

const char kDriver[] = "tvxp_reader";

void checkReaderError(const StreamExceptionEx& error) {
    fuzz::expect(error.code == 0, kDriver, "StreamExceptionEx with code " + std::to_string(error.code));
    fuzz::expectMessage(kDriver, error,
                        {"TVXP.readAtom() Invalid data start.", "TVXP.readAtom() Invalid data size.",
                         "TVXP.readAtom() Invalid data end.", "TVXP.readData() Invalid data start.",
                         "TVXP.readData() Invalid data end.", "TVXP.readData() Invalid data flag.",
                         "TVXP.readData() decryption failed.", "TVXP.readData() Invalid data.",
                         "TVXP.readData() Uncompress error.", "TVXP.skipData() Invalid data start.",
                         "TVXP.skipData() Invalid data end."});
}

void checkAbort(const AbortException& error, const KeyManager& keys) {
    if (fuzz::startsWith(error.message(), "Portcheck error. ")) return;
    fuzz::expectMessage(kDriver, error, {"TVXP.readData() Lost keys."});
    fuzz::expect(keys.count() == 0, kDriver, "\"Lost keys.\" with keys left in the store");
}

bool isDecodedElement(const std::string& id) {
    return id == tvxp_id::kData || id == tvxp_id::kKeyNext || id == tvxp_id::kLifetime ||
           id == tvxp_id::kSendTime;
}

void applyPayload(const std::string& id, const std::string& payload, KeyManager& keys) {
    fuzz::expect(payload.size() <= kMaxInflatedSize, kDriver, "a payload above the inflation cap");
    if (id == tvxp_id::kKeyNext && payload.size() == kKeySize) keys.add(payload, 0);
    if (id == tvxp_id::kLifetime && payload.size() == 4) keys.lifetime = MemoryStream(payload).readUint32();
}

// How one call left a block: read whole (returned, or failed only after the
// closing "edde": flag, digest, keys, inflation), refused for its framing (the
// message without the operation's name), or cut short by the end of the input.
struct BlockOutcome {
    enum Kind { kWhole, kFraming, kShort } kind = kWhole;
    std::string framing;
    size_t end = 0;  // input offset after the call
};

std::string framingMessage(const std::string& message) {
    for (std::string_view operation : {"TVXP.readData() ", "TVXP.skipData() "}) {
        if (fuzz::startsWith(message, operation)) return message.substr(operation.size());
    }
    return message;
}

bool isFramingError(const std::string& message) {
    for (std::string_view suffix : {"Invalid data start.", "Invalid data end.", "Invalid data size."}) {
        size_t size = suffix.size();
        if (message.size() >= size && message.compare(message.size() - size, size, suffix) == 0) return true;
    }
    return false;
}

// skipData over a copy of the input from `offset`, with no effect on the key store.
BlockOutcome skipCopy(const std::string& input, size_t offset, size_t chunk, const ChannelParams& params) {
    MemoryStream copy(input.substr(offset), chunk);
    TVXP reader(copy, params);
    BlockOutcome outcome;
    try {
        reader.skipData();
    } catch (const StreamExceptionEx& error) {
        checkReaderError(error);
        outcome = {BlockOutcome::kFraming, framingMessage(error.message())};
    } catch (const ReadException&) {
        outcome.kind = BlockOutcome::kShort;
    }
    outcome.end = input.size() - copy.remaining();
    return outcome;
}

// Whatever readData makes of a block, it reads it like skipData does, and a
// block that it reads whole ends with "edde".
void compareWithSkip(const std::string& input, const BlockOutcome& real, const BlockOutcome& skipped) {
    fuzz::expect(real.kind == skipped.kind && real.framing == skipped.framing, kDriver,
                 "the reader and skipData judge a block differently: " + real.framing + " / " + skipped.framing);
    fuzz::expect(real.end == skipped.end, kDriver,
                 "the reader and skipData stop at different offsets: " + std::to_string(real.end) + " / " +
                     std::to_string(skipped.end));
    if (real.kind == BlockOutcome::kWhole) {
        fuzz::expect(real.end >= 4 && input.compare(real.end - 4, 4, tvxp_id::kBlockEnd) == 0, kDriver,
                     "a block read whole that does not end with \"edde\"");
    }
}

void readElements(const std::string& input, size_t chunk, const ChannelParams& params) {
    KeyManager& keys = *params.keys;
    MemoryStream source(input, chunk);
    while (source.remaining() > 0) {
        TVXP reader(source, params);
        std::string id;
        try {
            id = reader.readId();
        } catch (const ReadException&) {
            return;
        }
        fuzz::expect(id.size() == kTvxpIdSize, kDriver, "an id that is not 4 bytes");
        const BlockOutcome skipped = skipCopy(input, input.size() - source.remaining(), chunk, params);
        BlockOutcome real;
        bool last = false;
        try {
            if (isDecodedElement(id)) {
                std::string payload = reader.readData();
                fuzz::note(kDriver, id + " payload of " + std::to_string(payload.size()) + " bytes");
                applyPayload(id, payload, keys);
            } else {
                reader.skipData();
                fuzz::note(kDriver, id + " skipped");
            }
        } catch (const StreamExceptionEx& error) {
            fuzz::note(kDriver, error.message());
            checkReaderError(error);
            if (isFramingError(error.message())) real = {BlockOutcome::kFraming, framingMessage(error.message())};
        } catch (const AbortException& error) {
            fuzz::note(kDriver, error.message());
            checkAbort(error, keys);
            last = true;
        } catch (const ReadException&) {
            fuzz::note(kDriver, "end of input");
            real.kind = BlockOutcome::kShort;
            last = true;
        }
        real.end = input.size() - source.remaining();
        compareWithSkip(input, real, skipped);
        fuzz::checkKeyStore(kDriver, keys);
        if (last) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    testing_seams::freezeClock(fuzz::kClockSeconds);
    fuzz::refusedPort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t config = data[0];
    KeyManager keys;
    fuzz::fillKeyStore(keys, fuzz::keyStoreScenario(config));
    ChannelParams params = fuzz::channelParams(keys);
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzz::guard(kDriver, [&] { readElements(input, (config & 0x10) ? 1 : 0, params); });
    fuzz::checkKeyStore(kDriver, keys);
    return 0;
}

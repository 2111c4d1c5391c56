// Reader of the TVXP container's frame elements over the receive thread's
// stream. Layers, all integers little-endian:
//   sync:       FF AA 00 55, version byte (4)
//   frame:      "ssss", elements (4-byte id + data block), "eeee"
//   data block: "sdds", 0..15 elements (4-byte id + atom), "edde"
//   atom:       "saas", uint32 size (<= kMaxAtomSize), content, "eaae"
// Block element "flag" (uint32): 1 = "md5\0" holds the MD5 of the carried
// payload, 2 = payload and digest RC4-encrypted (only with 1), 4 = zlib.
// A reader reads nothing beyond what each call asks for and never closes its
// source; one is made per frame, on the receive thread only. It shares the
// handle's key store through `params.keys` and takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/stream.h"
#include "tovix/channelparams.h"

constexpr uint32_t kMaxAtomSize = 1000000;
constexpr int32_t kPortCheckTimeoutMs = 5000;

constexpr size_t kTvxpIdSize = 4;
inline constexpr std::string_view kTvxpSyncMarker{"\xFF\xAA\x00\x55", 4};
constexpr uint8_t kTvxpVersion = 4;
// At most this many ids per block, the closing "edde" included.
constexpr uint32_t kTvxpMaxBlockIds = 16;

constexpr uint32_t kTvxpFlagDigest = 1;
constexpr uint32_t kTvxpFlagEncrypted = 2;
constexpr uint32_t kTvxpFlagCompressed = 4;
constexpr uint32_t kTvxpKnownFlags = kTvxpFlagDigest | kTvxpFlagEncrypted | kTvxpFlagCompressed;
constexpr size_t kTvxpDigestSize = 16;

namespace tvxp_id {
inline constexpr std::string_view kFrameStart{"ssss", 4};
inline constexpr std::string_view kFrameEnd{"eeee", 4};
inline constexpr std::string_view kBlockStart{"sdds", 4};
inline constexpr std::string_view kBlockEnd{"edde", 4};
inline constexpr std::string_view kAtomStart{"saas", 4};
inline constexpr std::string_view kAtomEnd{"eaae", 4};
// Elements of a data block.
inline constexpr std::string_view kData{"data", 4};
inline constexpr std::string_view kFlag{"flag", 4};
inline constexpr std::string_view kDigest{"md5\0", 4};
// Elements of a frame besides "data": a key to add, the key lifetime in
// seconds and the sender's clock (both uint32).
inline constexpr std::string_view kKeyNext{"keyn", 4};
inline constexpr std::string_view kLifetime{"lift", 4};
inline constexpr std::string_view kSendTime{"sndt", 4};
}  // namespace tvxp_id

class KeyManager;

class TVXP : public FilterStream {
public:
    TVXP(Stream& source, ChannelParams params) : FilterStream(source), params(std::move(params)) {}

    // The next 4-byte id.
    virtual std::string readId();
    // One atom's content. StreamExceptionEx for a wrong start or end marker or
    // a size above kMaxAtomSize (checked before anything is allocated).
    virtual std::string readAtom();
    // One data block, decrypted, verified and inflated as its flag word says.
    // StreamExceptionEx for a bad block; AbortException when no key can be had
    // ("Portcheck error. ..." or "TVXP.readData() Lost keys.").
    virtual std::string readData();
    // One data block, read and discarded.
    virtual void skipData();

    ChannelParams params;

private:
    struct Block {
        std::string payload;
        uint32_t flag = 0;
        std::string digest = std::string(kTvxpDigestSize, '\0');
    };

    Block readBlock();
    void applyElement(const std::string& id, Block& block);
    void decrypt(Block& block);
    void fetchKeysIfEmpty(KeyManager& keys);
    void acceptKey(KeyManager& keys, uint32_t index);
};

// Reader of the TVXP container's frame elements over the receive thread's
// stream. Layers, all integers little-endian:
//   data block: "sdds", 0..15 elements (4-byte id + atom), "edde"
//   atom:       "saas", uint32 size (<= kMaxAtomSize), content, "eaae"
// Block element "flag" (uint32): 1 = "md5\0" holds the MD5 of the carried
// payload, 2 = payload and digest RC4-encrypted (only with 1), 4 = zlib.
// A reader reads nothing beyond what each call asks for and never closes its
// source; one is made per frame, on the receive thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/stream.h"
#include "tovix/channelparams.h"

constexpr uint32_t kMaxAtomSize = 1000000;
constexpr int32_t kPortCheckTimeoutMs = 5000;

class TVXP : public FilterStream {
public:
    TVXP(Stream& source, ChannelParams params) : FilterStream(source), params(std::move(params)) {}

    // The next 4-byte id.
    virtual std::string readId();
    // One atom's content.
    virtual std::string readAtom();
    // One data block, decrypted, verified and inflated as its flag word says.
    virtual std::string readData();
    // One data block, read and discarded.
    virtual void skipData();

    ChannelParams params;
};

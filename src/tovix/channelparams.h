// What every TVXP reader and the port check get from a stream handle: its key
// store and the addresses of the local PeerCast server and the channel's
// tracker. Copied by value; `keys` refers to the handle's one KeyManager,
// which outlives every reader (the handle waits for its receive thread).
#pragma once

#include <cstdint>
#include <string>

class KeyManager;

struct ChannelParams {
    KeyManager* keys = nullptr;
    uint16_t port = 0;     // local PeerCast server
    std::string host;
    uint16_t tipPort = 0;  // the channel's tracker
    std::string tipHost;
};

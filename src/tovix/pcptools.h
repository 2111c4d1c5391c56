// The two PCP exchanges of the port check, each on a TCP connection of its own
// that is released when the exchange ends: getSID asks the local PeerCast
// server for its session id, pcpPortCheck presents it to the channel's tracker
// and fills the key store with the tracker's keys. Also the integer atom
// writers. Run on the receive thread that needs keys; every connect, send and
// receive is bounded by the given time-out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tovix/channelparams.h"
#include "tovix/pcp.h"

constexpr size_t kSessionIdSize = 16;

// id, length 4, value as int32 little-endian.
void writeInt(std::string_view id, int32_t value, PCP& pcp);
// id, length 2, value as uint16 little-endian.
void writeShort(std::string_view id, uint16_t value, PCP& pcp);

// The local server's 16-byte session id. StreamExceptionEx "Local server is not
// PeerCast." / "Get SID failed."; SocketException; AddressException.
std::string getSID(const std::string& host, uint16_t port, int32_t timeoutMs);

// Clears params.keys, then fetches the session id and asks the tracker to
// check params.port; adds the tracker's keys in the order received. Returns
// the confirmed port, 0 for none. A failure leaves the keys added before it.
uint16_t pcpPortCheck(ChannelParams params, int32_t timeoutMs);

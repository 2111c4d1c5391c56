// PCP atoms on a connection stream, client side. An atom is a 4-byte id and a
// little-endian uint32 word: bit 31 set = parent (low 31 bits: number of child
// atoms that follow), clear = data atom with `word` bytes of content.
// The atom ids of both exchanges live here, for the exchanges and the test
// peers alike. A PCP object belongs to one exchange on one thread; it adds no
// buffering and never closes its source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/stream.h"

constexpr size_t kPcpIdSize = 4;
constexpr uint32_t kPcpParentFlag = 0x80000000u;
constexpr uint32_t kMaxPcpContentSize = 1000000;

namespace pcp_id {
inline constexpr std::string_view kPcp{"pcp\n", 4};   // int 1, first on every connection
inline constexpr std::string_view kHelo{"helo", 4};   // parent, client greeting
inline constexpr std::string_view kOleh{"oleh", 4};   // parent, server answer
inline constexpr std::string_view kSid{"sid\0", 4};   // 16-byte session id
inline constexpr std::string_view kPing{"ping", 4};   // uint16, port to check
inline constexpr std::string_view kPort{"port", 4};   // uint16, confirmed port (0: none)
inline constexpr std::string_view kKeyCurrent{"keyc", 4};
inline constexpr std::string_view kKeyNext{"keyn", 4};
inline constexpr std::string_view kKeyPrevious{"keyp", 4};
// Sent by real servers and ignored here.
inline constexpr std::string_view kAgent{"agnt", 4};
inline constexpr std::string_view kVersion{"ver\0", 4};
inline constexpr std::string_view kRemoteIp{"rip\0", 4};
inline constexpr std::string_view kQuit{"quit", 4};
inline constexpr std::string_view kOk{"ok\0\0", 4};
inline constexpr std::string_view kRoot{"root", 4};
}  // namespace pcp_id

struct PcpParent {
    std::string id;
    uint32_t children = 0;
};

struct PcpData {
    std::string id;
    std::string content;
};

class PCP : public FilterStream {
public:
    explicit PCP(Stream& source) : FilterStream(source) {}

    // A parent header; StreamExceptionEx "PCP.readParent() Invalid PCP parent."
    // for a data atom (after its 8-byte header, its content left unread).
    virtual PcpParent readParent();
    virtual void writeParent(std::string_view id, uint32_t children);
    // A data atom of at most kMaxPcpContentSize bytes; StreamExceptionEx
    // "PCP.readBin() Packet size is too big." otherwise (a parent header too).
    virtual PcpData readBin();
    virtual void writeBin(std::string_view id, std::string_view content);
};

// PCP atoms as the test peers build, send and read them, with plain byte
// operations (the atom ids come from tovix/pcp.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

class Connection;

// One atom: a data atom with its content, or a parent header with its count.
struct PcpAtom {
    std::string id;
    std::string content;
    bool parent = false;
    uint32_t children = 0;

    // The 8-byte header: id, then the length or the count | 0x80000000.
    std::string header() const;
    std::string bytes() const { return header() + content; }
};

PcpAtom pcpData(std::string_view id, const std::string& content);
PcpAtom pcpInt(std::string_view id, int32_t value);
PcpAtom pcpShort(std::string_view id, uint16_t value);
PcpAtom pcpParent(std::string_view id, uint32_t children);

std::string pcpBytes(const std::vector<PcpAtom>& atoms);
// Sends each header and each content in a send of its own, as real servers do.
bool sendPcpAtoms(Connection& connection, const std::vector<PcpAtom>& atoms);
// Reads one atom header and, for a data atom, its content; false at close or
// time-out. A parent's children are not read.
bool readPcpAtom(Connection& connection, PcpAtom* atom);
// Reads one atom and, for a parent, all of its descendants.
bool readPcpAtomTree(Connection& connection);
// Reads the client's greeting: the "pcp\n" atom, then a parent with all its
// children (nested parents included). False when it does not arrive whole.
bool readPcpGreeting(Connection& connection);

}  // namespace fake

/*
 * Builds PCP atoms in memory and reads them from a Connection. A header is the four-byte id and
 * then a little-endian word. For a data atom the word is the content length; for a parent it is
 * the child count with the top bit set. A parent header therefore carries no content, and its
 * children follow as atoms of their own. readPcpAtomTree recurses over that count, and
 * readPcpGreeting calls it after the leading atom.
 */
#include "support/pcp_encoder.h"

#include "support/fake_server.h"
#include "support/tvxp_encoder.h"

namespace fake {

namespace {

uint32_t decodeLe32(const std::string& bytes) {
    uint32_t value = 0;
    // Builds the word from the highest byte down. The bytes 01 00 00 80 give 0x80000001, which is
    // a parent with one child.
    for (int n = 3; n >= 0; --n) value = (value << 8) | static_cast<uint8_t>(bytes[n]);
    return value;
}

}  // namespace

std::string PcpAtom::header() const {
    return id + le32(parent ? (children | 0x80000000u) : static_cast<uint32_t>(content.size()));
}

PcpAtom pcpData(std::string_view id, const std::string& content) { return PcpAtom{std::string(id), content}; }

PcpAtom pcpInt(std::string_view id, int32_t value) { return pcpData(id, le32(static_cast<uint32_t>(value))); }

PcpAtom pcpShort(std::string_view id, uint16_t value) { return pcpData(id, le16(value)); }

PcpAtom pcpParent(std::string_view id, uint32_t children) {
    return PcpAtom{std::string(id), std::string(), true, children};
}

std::string pcpBytes(const std::vector<PcpAtom>& atoms) {
    std::string bytes;
    for (const PcpAtom& atom : atoms) bytes += atom.bytes();
    return bytes;
}

bool sendPcpAtoms(Connection& connection, const std::vector<PcpAtom>& atoms) {
    for (const PcpAtom& atom : atoms) {
        if (!connection.send(atom.header())) return false;
        if (!atom.content.empty() && !connection.send(atom.content)) return false;
    }
    return true;
}

bool readPcpAtom(Connection& connection, PcpAtom* atom) {
    std::string header;
    if (!connection.readExact(8, &header)) return false;
    atom->id = header.substr(0, 4);
    uint32_t word = decodeLe32(header.substr(4));
    atom->parent = (word & 0x80000000u) != 0;
    atom->children = atom->parent ? word & 0x7FFFFFFFu : 0;
    atom->content.clear();
    // A parent has no content to read. For a data atom the word is its byte length, and the result
    // is false unless that many bytes arrive.
    return atom->parent || connection.readExact(word, &atom->content);
}

bool readPcpAtomTree(Connection& connection) {
    PcpAtom atom;
    if (!readPcpAtom(connection, &atom)) return false;
    for (uint32_t n = 0; atom.parent && n < atom.children; ++n) {
        if (!readPcpAtomTree(connection)) return false;
    }
    return true;
}

bool readPcpGreeting(Connection& connection) {
    PcpAtom magic;
    return readPcpAtom(connection, &magic) && readPcpAtomTree(connection);
}

}  // namespace fake

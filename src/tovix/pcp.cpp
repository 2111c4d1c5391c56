/*
 * Reads and writes PCP atom headers on the filtered stream. Reads take the 4-byte id and a
 * little-endian word. readParent requires the flag bit, and readBin checks the size before reading
 * any content. Writes build the header through atomHeader and send it in a single write call.
 */
#include "tovix/pcp.h"

#include <stdexcept>

#include "tovix/exception.h"

namespace {

// The 8-byte header of an atom: id, then the word little-endian.
std::string atomHeader(std::string_view id, uint32_t word) {
    if (id.size() != kPcpIdSize) throw std::invalid_argument("PCP atom id must be 4 bytes");
    std::string header(id);
    // The least significant byte goes first: word 0x80000002 becomes the bytes 02 00 00 80.
    for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>((word >> shift) & 0xFF));
    return header;
}

}  // namespace

PcpParent PCP::readParent() {
    PcpParent parent;
    parent.id = readExact(kPcpIdSize);
    uint32_t word = readUint32();
    if ((word & kPcpParentFlag) == 0) throw StreamExceptionEx("PCP.readParent() Invalid PCP parent.");
    // Masking off the flag leaves the child count: 0x80000003 gives 3.
    parent.children = word & ~kPcpParentFlag;
    return parent;
}

void PCP::writeParent(std::string_view id, uint32_t children) {
    write(atomHeader(id, children | kPcpParentFlag));
}

PcpData PCP::readBin() {
    PcpData atom;
    atom.id = readExact(kPcpIdSize);
    uint32_t size = readUint32();
    // The size is checked before readExact, so an oversized atom's content is left unread on the
    // stream.
    if (size > kMaxPcpContentSize) throw StreamExceptionEx("PCP.readBin() Packet size is too big.");
    atom.content = readExact(size);
    return atom;
}

void PCP::writeBin(std::string_view id, std::string_view content) {
    // One write per atom: the header and content leave together.
    std::string atom = atomHeader(id, static_cast<uint32_t>(content.size()));
    atom.append(content);
    write(atom);
}

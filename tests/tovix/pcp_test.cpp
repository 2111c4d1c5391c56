/*
 * Tests the PCP atom writers and readers over a MemoryStream. A data atom is a 4-byte id, a
 * little-endian 32-bit length and the content. A parent instead carries its child count with bit
 * 31 set. The readers are checked for refusing the wrong kind of atom, for the content limit, and
 * for gathering bytes across one-byte pieces. streamError turns a thrown StreamExceptionEx into
 * its message and requires its code to be 0.
 */
#include "tovix/pcp.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "support/tvxp_encoder.h"
#include "tovix/exception.h"
#include "tovix/pcptools.h"

namespace {

using fake::le32;

template <typename Call>
std::string streamError(Call call) {
    try {
        call();
    } catch (const StreamExceptionEx& error) {
        EXPECT_EQ(error.code, 0);
        return error.message();
    }
    return "(no error)";
}

TEST(PcpTest, WritersProduceTheWireBytes) {
    MemoryStream out;
    PCP pcp(out);
    writeInt(pcp_id::kPcp, 1, pcp);
    // The id "pcp\n", a length of 4, then the value 1.
    EXPECT_EQ(out.output(), std::string("pcp\n\x04\0\0\0\x01\0\0\0", 12));

    MemoryStream parent;
    PCP(parent).writeParent(pcp_id::kHelo, 2);
    // Two children with bit 31 set give the count word 02 00 00 80.
    EXPECT_EQ(parent.output(), std::string("helo\x02\0\0\x80", 8));

    MemoryStream port;
    PCP portPcp(port);
    writeShort(pcp_id::kPing, 7144, portPcp);
    EXPECT_EQ(port.output(), std::string("ping\x02\0\0\0\xE8\x1B", 10));

    MemoryStream negative;
    PCP negativePcp(negative);
    writeInt(pcp_id::kQuit, -2, negativePcp);
    // -2 is written in two's complement as FE FF FF FF.
    EXPECT_EQ(negative.output(), std::string("quit\x04\0\0\0\xFE\xFF\xFF\xFF", 12));

    MemoryStream bin;
    PCP(bin).writeBin(pcp_id::kSid, "0123456789abcdef");
    EXPECT_EQ(bin.output(), std::string("sid\0\x10\0\0\0", 8) + "0123456789abcdef");
}

TEST(PcpTest, ReadParentTakesTheCountBelowBit31) {
    MemoryStream in(std::string("oleh\x05\0\0\x80", 8) + std::string("root\0\0\0\x80", 8));
    PCP pcp(in);
    PcpParent first = pcp.readParent();
    EXPECT_EQ(first.id, "oleh");
    EXPECT_EQ(first.children, 5u);
    // A parent with 0 children still has bit 31 set, and that reads as 0 children.
    EXPECT_EQ(pcp.readParent().children, 0u);
}

TEST(PcpTest, ReadParentRefusesADataAtomAfterItsHeader) {
    MemoryStream in(std::string("oleh") + le32(3) + "abc");
    PCP pcp(in);
    // A length word without bit 31 is refused after only the 8-byte header is read, which leaves
    // the 3 content bytes unread.
    EXPECT_EQ(streamError([&] { pcp.readParent(); }), "PCP.readParent() Invalid PCP parent.");
    EXPECT_EQ(in.remaining(), 3u);
}

TEST(PcpTest, ReadBinHonoursTheContentLimit) {
    struct Case {
        uint32_t word;
        bool accepted;
    } cases[] = {{0, true}, {1000000, true}, {1000001, false}, {0x80000002u, false}, {0xFFFFFFFFu, false}};
    for (const auto& c : cases) {
        // Refused cases carry no content, because the error comes from the length word alone.
        std::string content = c.accepted ? std::string(c.word, 'z') : std::string();
        MemoryStream in(std::string("sid") + '\0' + le32(c.word) + content);
        PCP pcp(in);
        if (c.accepted) {
            PcpData atom = pcp.readBin();
            EXPECT_EQ(atom.id, std::string(pcp_id::kSid));
            EXPECT_EQ(atom.content.size(), c.word);
        } else {
            EXPECT_EQ(streamError([&] { pcp.readBin(); }), "PCP.readBin() Packet size is too big.") << c.word;
        }
    }
}

TEST(PcpTest, ReadsAcrossOneByteSegmentsAndFailsOnTruncation) {
    std::string bytes = std::string("oleh\x01\0\0\x80", 8) + "sid" + '\0' + le32(4) + "abcd";
    // Every header and every content field must be gathered across one-byte pieces.
    MemoryStream in(bytes, 1);
    PCP pcp(in);
    EXPECT_EQ(pcp.readParent().children, 1u);
    EXPECT_EQ(pcp.readBin().content, "abcd");

    MemoryStream cut(bytes.substr(0, bytes.size() - 1), 1);
    PCP cutPcp(cut);
    cutPcp.readParent();
    // Cutting the last byte of "abcd" makes the read fail with ReadException, not with a stream
    // error.
    EXPECT_THROW(cutPcp.readBin(), ReadException);
}

}  // namespace

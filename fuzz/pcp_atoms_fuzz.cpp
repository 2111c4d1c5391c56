// Fuzzes the PCP atom reader over bytes in memory: a run of readParent and
// readBin calls, as an exchange reads a peer's reply, until the first error.
// Input: byte 0 is a pattern of operations, bit n (counted round) choosing
// readParent (1) or readBin (0) for the n-th atom; the rest is the stream.
// Besides the results, each call must take exactly the bytes of its atom:
// a parent header is 8 bytes, a data atom 8 bytes and its content, and a
// refused atom leaves everything after its 8-byte header unread.
// Accepted errors: StreamExceptionEx (code 0) "PCP.readParent() Invalid PCP
// parent." or "PCP.readBin() Packet size is too big.", and ReadException (the
// bytes ran out). Anything else aborts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/stream.h"
#include "tovix/exception.h"
#include "tovix/pcp.h"

namespace {

const char kDriver[] = "pcp_atoms";
constexpr size_t kHeaderSize = 8;

void checkConsumed(size_t before, size_t after, size_t expected, const char* call) {
    fuzz::expect(before - after == expected, kDriver,
                 std::string(call) + " took " + std::to_string(before - after) + " bytes instead of " +
                     std::to_string(expected));
}

void readParent(MemoryStream& source, PCP& pcp) {
    size_t before = source.remaining();
    try {
        PcpParent parent = pcp.readParent();
        fuzz::expect(parent.id.size() == kPcpIdSize, kDriver, "a parent id that is not 4 bytes");
        fuzz::expect((parent.children & kPcpParentFlag) == 0, kDriver, "a child count with the parent bit");
    } catch (const StreamExceptionEx& error) {
        checkConsumed(before, source.remaining(), kHeaderSize, "a refused readParent");
        throw;
    }
    checkConsumed(before, source.remaining(), kHeaderSize, "readParent");
}

void readBin(MemoryStream& source, PCP& pcp) {
    size_t before = source.remaining();
    PcpData atom;
    try {
        atom = pcp.readBin();
    } catch (const StreamExceptionEx& error) {
        checkConsumed(before, source.remaining(), kHeaderSize, "a refused readBin");
        throw;
    }
    fuzz::expect(atom.id.size() == kPcpIdSize, kDriver, "a data atom id that is not 4 bytes");
    fuzz::expect(atom.content.size() <= kMaxPcpContentSize, kDriver, "content above the atom limit");
    checkConsumed(before, source.remaining(), kHeaderSize + atom.content.size(), "readBin");
}

void readAtoms(MemoryStream& source, uint8_t pattern) {
    PCP pcp(source);
    try {
        for (unsigned n = 0; source.remaining() > 0; ++n) {
            if (pattern & (1u << (n % 8))) {
                readParent(source, pcp);
            } else {
                readBin(source, pcp);
            }
        }
    } catch (const StreamExceptionEx& error) {
        fuzz::expect(error.code == 0, kDriver, "StreamExceptionEx with code " + std::to_string(error.code));
        fuzz::expectMessage(kDriver, error,
                            {"PCP.readParent() Invalid PCP parent.", "PCP.readBin() Packet size is too big."});
    } catch (const ReadException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    MemoryStream source(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    fuzz::guard(kDriver, [&] { readAtoms(source, data[0]); });
    return 0;
}

/*
 * Tests the TVXP block reader: framing and atom limits, the flag word (digest, encryption, zlib),
 * the inflate cap, the exact error text of each failure, and how a successful or failed decryption
 * reorders or purges the KeyManager. The fixture freezes the clock at kNow and points params.keys
 * at its own store. read feeds bytes through a MemoryStream, optionally in small chunks, and
 * checks every byte was consumed. outcome flattens any raised exception into a string so cases
 * compare on text. TvxpPortCheckTest adds a fake local server and a fake tracker, so that keys can
 * be fetched when the store is empty.
 */
#include "tovix/tvxp.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/inflate.h"
#include "platform/md5.h"
#include "support/fake_peercast.h"
#include "support/fake_tracker.h"
#include "support/tvxp_encoder.h"
#include "tovix/exception.h"
#include "tovix/key.h"

namespace {

using namespace std::string_literals;
using fake::atom;
using fake::dataBlock;
using fake::dataElements;
using fake::Elements;
using fake::le32;
using fake::rawBlock;

// Frozen time against which key ages are measured; keys added with time 0 or kNow - 100 are judged
// relative to it.
constexpr uint32_t kNow = 1700000000;
// Each key repeats one letter, so keyOrder can name a key by its first byte.
const std::string kKeyA(16, 'a');
const std::string kKeyB(16, 'b');
const std::string kKeyC(16, 'c');

// A few lines of channel-list-like text.
std::string listText(size_t lines) {
    std::string text;
    for (size_t n = 0; n < lines; ++n) {
        text += "channel " + std::to_string(n) + "<>0123456789ABCDEF0123456789ABCDEF<>127.0.0.1:7144<>Genre<>\n";
    }
    return text;
}

// What a call raised: "Type: message", or "(none)".
std::string outcome(const std::function<void()>& call) {
    // Handlers are tried in order, so an error that matches more than one listed type is reported
    // as the earliest.
    try {
        call();
    } catch (const StreamExceptionEx& error) {
        return "StreamExceptionEx(" + std::to_string(error.code) + "): " + error.message();
    } catch (const AbortException& error) {
        return "AbortException: " + error.message();
    } catch (const ReadException& error) {
        // No message is included, so truncation at any position yields the same text.
        return "ReadException";
    } catch (const Exception& error) {
        return "Exception: " + error.message();
    }
    return "(none)";
}

// A valid zlib stream of `mebibytes` MiB of text, made from one compressed MiB
// repeated: each piece ends with a full flush, so it does not refer back.
std::string patternZlib(size_t mebibytes) {
    // 32 bytes repeated 32768 times give exactly 1 MiB.
    std::string mebibyte;
    while (mebibyte.size() < (1u << 20)) mebibyte += "0123456789abcdefghijklmnopqrstuv";
    z_stream z{};
    deflateInit(&z, 1);
    auto deflateSome = [&z](const std::string& in, int flush) {
        // compressBound plus slack lets one deflate call consume all input and emit all output.
        std::string out(compressBound(static_cast<uLong>(in.size())) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        out.resize(out.size() - z.avail_out);
        return out;
    };
    std::string result = deflateSome(mebibyte, Z_FULL_FLUSH);  // with the 2-byte header
    std::string piece = deflateSome(mebibyte, Z_FULL_FLUSH);
    // Z_FINISH emits the final block followed by the Adler-32 of only the two MiB actually fed in.
    // For mebibytes = 3, the result is the first piece, two copies of piece, and the end without
    // its last 4 bytes, followed by the checksum of 3 MiB, written big-endian.
    std::string end = deflateSome("", Z_FINISH);
    deflateEnd(&z);
    uLong adler = adler32(0, nullptr, 0);
    for (size_t n = 0; n < mebibytes; ++n) adler = adler32(adler, reinterpret_cast<const Bytef*>(mebibyte.data()), 1u << 20);
    for (size_t n = 1; n < mebibytes; ++n) result += piece;
    result += end.substr(0, end.size() - 4);
    for (int shift = 24; shift >= 0; shift -= 8) result.push_back(static_cast<char>((adler >> shift) & 0xFF));
    return result;
}

// Code 0 is the only code the reader's stream errors are expected to carry here.
std::string stream(const std::string& message) { return "StreamExceptionEx(0): " + message; }

class TvxpTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing_seams::freezeClock(kNow);
        params.keys = &keys;
    }
    void TearDown() override { testing_seams::unfreezeClock(); }

    std::string read(const std::string& bytes, size_t chunk = 0) {
        MemoryStream source(bytes, chunk);
        std::string payload = TVXP(source, params).readData();
        // A reader that stopped short of, or read past, the block would leave the wrong remainder.
        EXPECT_EQ(source.remaining(), 0u);
        return payload;
    }
    std::string readOutcome(const std::string& bytes) {
        return outcome([&] { read(bytes); });
    }
    std::string keyOrder() const {
        std::string order;
        for (const Key& key : keys.entries) order.push_back(key.value[0]);
        return order;
    }

    KeyManager keys;
    ChannelParams params;
};

TEST_F(TvxpTest, PlainBlockIsTheExpected27Bytes) {
    std::string block = dataBlock("abc");
    // A 3-byte payload with flag 0 must give exactly these 27 bytes.
    EXPECT_EQ(block, "sddsdatasaas\x03\0\0\0abceaaeedde"s);
    EXPECT_EQ(read(block), "abc");
}

TEST_F(TvxpTest, InflatesLargePayloadsAndRefusesOnesBeyondTheCap) {
    // Far more than 3 times its compressed size, inflated completely.
    std::string small = patternZlib(3);
    // Three MiB of repeated text compress to a small fraction of that size, so any ratio-based
    // limit would cut it short.
    EXPECT_EQ(read(rawBlock({{"flag", le32(4)}, {"data", small}})).size(), 3u << 20);

    // One more whole MiB than the cap's whole MiB count always exceeds kMaxInflatedSize, even when
    // the cap is not a whole number of MiB.
    std::string beyond = patternZlib(kMaxInflatedSize / (1 << 20) + 1);
    EXPECT_EQ(readOutcome(rawBlock({{"flag", le32(4)}, {"data", beyond}})), stream("TVXP.readData() Uncompress error."));
}

TEST_F(TvxpTest, DecodesEveryAllowedFlagWordWholeOrByteByByte) {
    keys.add(kKeyA, 0);
    const std::string text = listText(200);
    // These are every valid combination of digest (1), encryption (2, only alongside 1) and
    // compression (4).
    for (uint32_t flags : {0u, 1u, 3u, 4u, 5u, 7u}) {
        std::string block = dataBlock(text, flags, kKeyA);
        EXPECT_EQ(read(block), text) << "flags " << flags;
        // A chunk size of 1 makes every read short, testing that the reader gathers partial reads.
        EXPECT_EQ(read(block, 1), text) << "flags " << flags << ", one byte at a time";
    }
}

TEST_F(TvxpTest, RefusesUnknownFlagBitsAndEncryptionWithoutDigest) {
    for (uint32_t flags : {2u, 6u, 8u, 9u, 0x80000001u}) {
        // An empty payload must be refused as well, so the flag check does not depend on having
        // data to decode.
        for (const std::string& payload : {"abc"s, ""s}) {
            std::string block = rawBlock({{"flag", le32(flags)}, {"data", payload}});
            EXPECT_EQ(readOutcome(block), stream("TVXP.readData() Invalid data flag.")) << flags;
        }
    }
}

TEST_F(TvxpTest, AcceptsTheBlockShapesItShould) {
    const std::string text = "payload";
    // Fourteen filler atoms plus data make fifteen, which is accepted; the error cases show that
    // sixteen atoms without an end marker are refused.
    Elements fifteen(14, {"xtra", "x"});
    fifteen.emplace_back("data", text);
    Elements goodDigest = dataElements(text, 1);
    struct Case {
        const char* name;
        std::string block;
        std::string expected;
    } cases[] = {
        {"no elements", rawBlock({}), ""},
        {"15 elements", rawBlock(fifteen), text},
        {"empty data, every flag", rawBlock({{"flag", le32(7)}, {"md5\0"s, "wrong"}, {"data", ""}}), ""},
        {"later data replaces earlier", rawBlock({{"data", "old"}, {"data", text}}), text},
        {"flag 0 ignores a wrong digest", rawBlock({{"md5\0"s, std::string(16, 'x')}, {"data", text}}), text},
        {"3-byte flag ignored", rawBlock({{"flag", "\x05\0\0"s}, {"data", text}}), text},
        {"15-byte digest ignored, later one used",
         rawBlock({{"flag", le32(1)}, {"md5\0"s, std::string(15, 'x')}, goodDigest[1], {"data", text}}), text},
        {"'md5 ' is any other id", rawBlock({{"md5 ", std::string(16, 'x')}, {"data", text}}), text},
        {"largest atom", rawBlock({{"data", std::string(kMaxAtomSize, 'z')}}), std::string(kMaxAtomSize, 'z')},
    };
    for (const auto& c : cases) {
        // outcome runs first so an unexpected error shows up as readable text instead of aborting
        // the test.
        EXPECT_EQ(readOutcome(c.block), "(none)") << c.name;
        EXPECT_EQ(read(c.block), c.expected) << c.name;
    }
}

TEST_F(TvxpTest, ReportsEachBadBlockWithItsOwnError) {
    keys.add(kKeyA, 0);
    const std::string text = listText(50);
    Elements sixteen(16, {"xtra", "x"});
    Elements badDigest = dataElements(text, 1);
    // Flipping one bit of the digest leaves it 16 bytes long, so it is checked and fails to match.
    badDigest[1].second[0] ^= 1;
    std::string zlib = fake::zlibCompress(text);
    std::string corrupt = zlib;
    // Corrupts a middle byte, so the header still parses and only inflating fails.
    corrupt[zlib.size() / 2] ^= 0x55;

    struct Case {
        const char* name;
        std::string bytes;
        bool skip;  // through skipData instead of readData
        std::string expected;
    } cases[] = {
        {"block start", "sddx" + atom("a") + "edde", false, "TVXP.readData() Invalid data start."},
        {"16 ids without end", rawBlock(sixteen), false, "TVXP.readData() Invalid data end."},
        {"atom start", "sddsdatasaax" + le32(0) + "eaaeedde", false, "TVXP.readAtom() Invalid data start."},
        {"atom one too large", "sddsdatasaas" + le32(kMaxAtomSize + 1), false, "TVXP.readAtom() Invalid data size."},
        {"atom size 2^32-1", "sddsdatasaas" + le32(0xFFFFFFFFu), false, "TVXP.readAtom() Invalid data size."},
        {"atom end", "sddsdatasaas" + le32(1) + "xeaaxedde", false, "TVXP.readAtom() Invalid data end."},
        {"digest mismatch", rawBlock(badDigest), false, "TVXP.readData() Invalid data."},
        {"corrupt zlib", rawBlock({{"flag", le32(4)}, {"data", corrupt}}), false, "TVXP.readData() Uncompress error."},
        {"truncated zlib", rawBlock({{"flag", le32(5)}, {"md5\0"s, md5Digest(zlib.substr(0, zlib.size() - 5))},
                                     {"data", zlib.substr(0, zlib.size() - 5)}}),
         false, "TVXP.readData() Uncompress error."},
        {"skip: block start", "xdds" + atom("a") + "edde", true, "TVXP.skipData() Invalid data start."},
        {"skip: 16 ids without end", rawBlock(sixteen), true, "TVXP.skipData() Invalid data end."},
        {"skip: atom size", "sddsdatasaas" + le32(kMaxAtomSize + 1), true, "TVXP.readAtom() Invalid data size."},
    };
    for (const auto& c : cases) {
        MemoryStream source(c.bytes);
        TVXP reader(source, params);
        // The void cast gives both branches of the conditional the same type.
        std::string result = outcome([&] { c.skip ? reader.skipData() : (void)reader.readData(); });
        EXPECT_EQ(result, stream(c.expected)) << c.name;
    }
}

TEST_F(TvxpTest, SkipDataPassesOverAnyBlock) {
    // skipData does not interpret the atoms, so a flag word that readData would refuse is passed
    // over, even when the input arrives 3 bytes at a time.
    std::string bytes = rawBlock({{"data", "x"}, {"flag", le32(0xFF)}, {"????", std::string(1000, '?')}}) +
                        dataBlock("next");
    MemoryStream source(bytes, 3);
    TVXP reader(source, params);
    reader.skipData();
    EXPECT_EQ(reader.readData(), "next");
    EXPECT_EQ(source.remaining(), 0u);
}

TEST_F(TvxpTest, MovesTheKeyThatWorksToTheFrontAndPurgesOnlyOnAChange) {
    // Trace: the store starts as a, b, c. Key C is found at index 2 and exchanged with the front,
    // giving "cba" with lastIndex 2. C is then found at index 0, so nothing changes. Key B is
    // found at index 1 and exchanged, giving "bca", and the purge then drops the expired key A,
    // leaving "bc".
    keys.lifetime = 10;
    keys.add(kKeyA, kNow - 100);  // expired, but only a purge notices
    keys.add(kKeyB, 0);
    keys.add(kKeyC, 0);

    EXPECT_EQ(read(dataBlock("one", 3, kKeyC)), "one");
    EXPECT_EQ(keyOrder(), "cba");  // no purge: nothing had succeeded before
    EXPECT_EQ(keys.lastIndex, 2);

    EXPECT_EQ(read(dataBlock("two", 7, kKeyC)), "two");
    EXPECT_EQ(keyOrder(), "cba");
    EXPECT_EQ(keys.lastIndex, 0);

    EXPECT_EQ(read(dataBlock("three", 3, kKeyB)), "three");
    EXPECT_EQ(keyOrder(), "bc");  // exchanged, then the expired key purged
    EXPECT_EQ(keys.lastIndex, 1);
}

TEST_F(TvxpTest, BlockThatNoKeyOpensFailsOrLosesTheKeys) {
    keys.add(kKeyA, 0);
    keys.add(kKeyB, 0);
    std::string foreign = dataBlock("secret", 3, kKeyC);
    // A failed decryption keeps the order and resets lastIndex to -1.
    EXPECT_EQ(readOutcome(foreign), stream("TVXP.readData() decryption failed."));
    EXPECT_EQ(keyOrder(), "ab");
    EXPECT_EQ(keys.lastIndex, -1);

    // Once both keys have expired, the same failure purges them and becomes an abort.
    testing_seams::advanceClock(1);  // lifetime 0: both keys now expired
    EXPECT_EQ(readOutcome(foreign), "AbortException: TVXP.readData() Lost keys.");
    EXPECT_EQ(keys.count(), 0u);
}

TEST_F(TvxpTest, TruncatedOrCorruptedInputOnlyRaisesTheReadersErrors) {
    keys.add(kKeyA, 0);
    const std::string block = dataBlock(listText(3), 7, kKeyA);
    // Every proper prefix, including the empty one, must raise only ReadException.
    for (size_t size = 0; size < block.size(); ++size) {
        EXPECT_EQ(readOutcome(block.substr(0, size)), "ReadException") << "cut at " << size;
    }
    for (size_t at = 0; at < block.size(); ++at) {
        std::string bad = block;
        // With the high bit flipped at any position, the read may succeed or raise a ReadException
        // or code-0 stream error, and the store must keep its single key.
        bad[at] ^= 0x80;
        std::string result = outcome([&] {
            MemoryStream source(bad);
            TVXP(source, params).readData();
        });
        bool expected = result == "(none)" || result == "ReadException" || result.rfind("StreamExceptionEx(0): ", 0) == 0;
        EXPECT_TRUE(expected) << "byte " << at << ": " << result;
        EXPECT_EQ(keys.count(), 1u);
    }
}

// Encrypted blocks met with an empty key store, against the fake local server
// and tracker.
class TvxpPortCheckTest : public TvxpTest {
protected:
    // Points the reader at the fakes, so an empty key store triggers a port check against this
    // tracker.
    void SetUp() override {
        TvxpTest::SetUp();
        params.host = peercast.host();
        params.port = peercast.port();
        params.tipHost = tracker.host();
        params.tipPort = tracker.port();
    }
    void answer(std::vector<fake::PcpAtom> children) {
        fake::TrackerReply reply;
        reply.children = std::move(children);
        tracker.setReply(reply);
    }

    fake::FakePeerCast peercast;
    fake::FakeTracker tracker;
};

TEST_F(TvxpPortCheckTest, FetchesKeysFromTheTrackerThenDecrypts) {
    // Keys arrive in the order a, b, c; B is found at index 1 and exchanged with the front, giving
    // "bac". The second read uses the stored key without connecting to the tracker again.
    tracker.setReply(fake::TrackerReply::withKeys(7144, kKeyA, kKeyB, kKeyC));
    EXPECT_EQ(read(dataBlock("hello", 7, kKeyB)), "hello");
    EXPECT_EQ(keyOrder(), "bac");
    EXPECT_EQ(keys.lastIndex, 1);
    EXPECT_EQ(tracker.connectionCount(), 1);

    EXPECT_EQ(read(dataBlock("again", 3, kKeyB)), "again");
    EXPECT_EQ(tracker.connectionCount(), 1);
}

TEST_F(TvxpPortCheckTest, TurnsPortCheckFailuresIntoAbort) {
    const std::string block = dataBlock("hello", 3, kKeyA);
    struct Case {
        const char* name;
        std::vector<fake::PcpAtom> children;
        std::string expected;
    } cases[] = {
        {"port 0", {fake::pcpShort("port", 0), fake::pcpData("keyc", kKeyA)}, "Port 0"},
        {"no port", {fake::pcpData("keyc", kKeyA)}, "Port 0"},
        {"15-byte keyn", {fake::pcpShort("port", 7144), fake::pcpData("keyn", std::string(15, 'n'))},
         "pcpPortCheck() Invalid PCP data. (3)"},
    };
    for (auto& c : cases) {
        // Clearing the store before each case forces a fresh port check.
        keys.clear();
        answer(c.children);
        EXPECT_EQ(readOutcome(block), "AbortException: Portcheck error. " + c.expected) << c.name;
    }

    keys.clear();
    tracker.setReply(fake::TrackerReply::withKeys(7144, kKeyA, kKeyB, kKeyC));
    // Nothing listens on this port, so the check fails. Only the prefix is compared, since the
    // rest of the message depends on the connection error.
    params.tipPort = fake::unusedPort();
    EXPECT_EQ(readOutcome(block).rfind("AbortException: Portcheck error. ", 0), 0u);
}

TEST_F(TvxpPortCheckTest, UnresolvableTrackerPassesThroughUnchanged) {
    // An empty tracker host cannot be resolved, and the AddressException is expected to reach the
    // caller instead of becoming an abort.
    params.tipHost = "";
    MemoryStream source(dataBlock("hello", 3, kKeyA));
    EXPECT_THROW(TVXP(source, params).readData(), AddressException);
}

}  // namespace

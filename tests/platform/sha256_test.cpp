// SHA-256 against the standard's examples, across block boundaries.
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes each byte as two lowercase hex digits, high half first, so that 0xBA becomes "ba", to
// compare with the standard's digests as text.
std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

TEST(Sha256Test, MatchesTheStandardsExamples) {
    // The 64-byte case fills one block exactly, so its padding and length need a second block; the
    // million bytes run across 15625 full blocks.
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: the length takes a block of its own
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
    };
    // The size names the failing case, because the long inputs are unreadable in a message.
    for (const auto& [data, digest] : cases) EXPECT_EQ(hex(sha256Digest(data)), digest) << data.size() << " bytes";
}

}  // namespace

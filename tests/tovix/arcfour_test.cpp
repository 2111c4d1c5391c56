/*
 * Checks Arcfour against expected RC4 key stream bytes and checks how its state behaves. keyStream
 * encrypts zeros, so its output is the key stream itself. The tests confirm that the stream runs
 * on across crypt calls until setKey restarts it. They also check that decrypting is the same
 * crypt call, and that clear zeroes i, j and the 256-byte state table.
 */
#include "tovix/arcfour.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string fromHex(const std::string& hex) {
    std::string bytes;
    // Takes two hex digits at a time, and a trailing odd digit is dropped. For example, "0a10"
    // gives the bytes 0x0A 0x10.
    for (size_t n = 0; n + 1 < hex.size(); n += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(n, 2), nullptr, 16)));
    return bytes;
}

std::string keyStream(const std::string& key, size_t size) {
    Arcfour cipher;
    cipher.setKey(key);
    std::string zeros(size, '\0');
    std::string out(size, '\0');
    cipher.crypt(zeros.data(), out.data(), size);
    return out;
}

TEST(ArcfourTest, MatchesPublishedKeyStreamFor16ByteKeys) {
    struct Case {
        const char* key;
        size_t offset;
        const char* expected;
    } cases[] = {
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
        {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
        {"ebb46227c6cc8b37641910833222772a", 0, "720c94b63edf44e131d950ca211a5a30"},
        {"ebb46227c6cc8b37641910833222772a", 256, "4847d81da4942dbc249defc48c922b9f"},
    };
    for (const auto& c : cases) {
        // 272 bytes reach the furthest window, which is offset 256 plus 16 bytes.
        std::string stream = keyStream(fromHex(c.key), 272);
        EXPECT_EQ(stream.substr(c.offset, 16), fromHex(c.expected)) << c.key << " @" << c.offset;
    }
}

TEST(ArcfourTest, KeyStreamRunsOnAcrossCallsUntilSetKey) {
    const std::string key = fromHex("0102030405060708090a0b0c0d0e0f10");
    const std::string input = "The quick brown fox jumps over t";  // 32 bytes
    std::string whole(32, '\0');
    {
        Arcfour cipher;
        cipher.setKey(key);
        cipher.crypt(input.data(), whole.data(), 32);
    }
    Arcfour cipher;
    cipher.setKey(key);
    std::string split(32, '\0');
    // Two 16-byte calls must give the same bytes as one 32-byte call, because the key stream
    // carries on between calls.
    cipher.crypt(input.data(), split.data(), 16);
    cipher.crypt(input.data() + 16, split.data() + 16, 16);
    EXPECT_EQ(split, whole);

    // setKey restarts the key stream, so the first 16 bytes repeat.
    cipher.setKey(key);
    std::string restarted(16, '\0');
    cipher.crypt(input.data(), restarted.data(), 16);
    EXPECT_EQ(restarted, whole.substr(0, 16));

    // Decrypting is the same operation, in place here.
    cipher.setKey(key);
    // XOR with the same key stream undoes the encryption. Source and destination may be the same
    // buffer.
    cipher.crypt(whole.data(), whole.data(), 32);
    EXPECT_EQ(whole, input);
}

TEST(ArcfourTest, ClearWipesIndicesAndState) {
    Arcfour cipher;
    cipher.setKey(std::string(16, 'k'));
    char byte = 0;
    cipher.crypt(&byte, &byte, 1);
    cipher.clear();
    EXPECT_EQ(cipher.i, 0u);
    EXPECT_EQ(cipher.j, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cipher.state), 256), std::string(256, '\0'));
}

}  // namespace

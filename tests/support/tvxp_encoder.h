// Builds the bytes of the TVXP container for tests, the way a sender does:
// payload compressed (flag 4, zlib), digest over the carried (compressed) bytes
// (flag 1), payload and digest each encrypted from the start of the RC4 key
// stream of the same key (flag 2).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fake {

using Elements = std::vector<std::pair<std::string, std::string>>;

std::string le32(uint32_t value);
std::string le16(uint16_t value);

// "saas", size, content, "eaae".
std::string atom(const std::string& content);
// "sdds", each (id, content) as id + atom(content), "edde".
std::string rawBlock(const std::vector<std::pair<std::string, std::string>>& elements);
// A data block carrying `payload` processed by `flags` (1, 2, 4 in any allowed
// combination); `key` (16 bytes) is used when flags has 2 set.
std::string dataBlock(const std::string& payload, uint32_t flags = 0, const std::string& key = std::string());
// A whole frame: sync marker FF AA 00 55, version byte, "ssss", each element
// as its 4-byte id followed by its block bytes, "eeee".
std::string frame(const std::vector<std::pair<std::string, std::string>>& elements, uint8_t version = 4);

// The elements of dataBlock ("flag" when flags is not 0, "md5\0" with bit 0,
// then "data"), for tests that break one of them before rawBlock. Bits are
// applied as set, allowed combination or not; a flag word above 7 is written
// as it is.
Elements dataElements(const std::string& payload, uint32_t flags, const std::string& key = std::string());
// zlib stream (RFC 1950) of `data`.
std::string zlibCompress(const std::string& data, int level = 6);
// `data` XOR the RC4 key stream of `key` from its start.
std::string rc4(const std::string& data, const std::string& key);

}  // namespace fake

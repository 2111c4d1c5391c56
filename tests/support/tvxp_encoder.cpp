/*
 * Assembles TVXP container bytes from nested pieces. le32 and le16 write little-endian integers.
 * atom wraps content between the atom markers with a 32-bit size. rawBlock joins id + atom pairs
 * between the block markers. frame puts the sync marker, a version byte and id + block pairs
 * between the frame markers. dataElements picks a data block's elements from the flag bits,
 * compressing with zlib and encrypting with RC4, and dataBlock hands them to rawBlock.
 */
#include "support/tvxp_encoder.h"

#include <zlib.h>

#include <stdexcept>

#include "platform/md5.h"
#include "tovix/arcfour.h"
#include "tovix/tvxp.h"

namespace fake {

// Least significant byte first: 0x01020304 gives the bytes 04 03 02 01.
std::string le32(uint32_t value) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    return bytes;
}

std::string le16(uint16_t value) {
    // The low byte comes first: 7144 (0x1BE8) gives E8 1B.
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

std::string atom(const std::string& content) {
    std::string bytes(tvxp_id::kAtomStart);
    bytes += le32(static_cast<uint32_t>(content.size()));
    bytes += content;
    bytes += tvxp_id::kAtomEnd;
    return bytes;
}

std::string rawBlock(const std::vector<std::pair<std::string, std::string>>& elements) {
    std::string bytes(tvxp_id::kBlockStart);
    for (const auto& [id, content] : elements) bytes += id + atom(content);
    bytes += tvxp_id::kBlockEnd;
    return bytes;
}

std::string zlibCompress(const std::string& data, int level) {
    // compressBound gives the worst-case output size. compress2 then overwrites `size` with the
    // real length, and the resize trims the spare bytes.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size()), level);
    if (rc != Z_OK) throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

std::string rc4(const std::string& data, const std::string& key) {
    // A fresh cipher for each call, so the payload and the digest are each encrypted from the
    // start of the key stream.
    Arcfour cipher;
    cipher.setKey(key);
    std::string out(data.size(), '\0');
    cipher.crypt(data.data(), out.data(), data.size());
    return out;
}

Elements dataElements(const std::string& payload, uint32_t flags, const std::string& key) {
    std::string carried = (flags & kTvxpFlagCompressed) ? zlibCompress(payload) : payload;
    // The digest covers the carried bytes after any compression but before encryption, and is then
    // encrypted on its own with the same key.
    std::string digest = md5Digest(carried);
    if (flags & kTvxpFlagEncrypted) {
        carried = rc4(carried, key);
        digest = rc4(digest, key);
    }
    Elements elements;
    // The elements are always in the order flag, md5, data. The flag element is left out only when
    // no bit is set.
    if (flags != 0) elements.emplace_back(std::string(tvxp_id::kFlag), le32(flags));
    if (flags & kTvxpFlagDigest) elements.emplace_back(std::string(tvxp_id::kDigest), digest);
    elements.emplace_back(std::string(tvxp_id::kData), carried);
    return elements;
}

std::string dataBlock(const std::string& payload, uint32_t flags, const std::string& key) {
    return rawBlock(dataElements(payload, flags, key));
}

std::string frame(const std::vector<std::pair<std::string, std::string>>& elements, uint8_t version) {
    std::string bytes(kTvxpSyncMarker);
    // The version is written as one byte right after the sync marker.
    bytes.push_back(static_cast<char>(version));
    bytes += tvxp_id::kFrameStart;
    for (const auto& [id, block] : elements) bytes += id + block;
    bytes += tvxp_id::kFrameEnd;
    return bytes;
}

}  // namespace fake

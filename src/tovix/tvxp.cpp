/*
 * Decodes TVXP frame elements from the wrapped stream. Atoms are checked by their start and end
 * ids and a size limit. A data block gathers its payload, flag word and digest from atoms, and
 * readData then verifies, decrypts and inflates the payload as the flags say. Decryption tries the
 * handle's stored keys in order with RC4 and checks each result against the decrypted MD5 digest;
 * the key that works moves to the front of the store. Bad bytes raise StreamExceptionEx; a key
 * store that cannot be filled or is used up raises AbortException.
 */
#include "tovix/tvxp.h"

#include "platform/errors.h"
#include "platform/inflate.h"
#include "platform/md5.h"
#include "tovix/arcfour.h"
#include "tovix/common.h"
#include "tovix/exception.h"
#include "tovix/key.h"
#include "tovix/pcptools.h"

namespace {

// Unknown bits fail, and encryption also needs the digest bit, because only the digest can tell a
// right key from a wrong one: flag 2 alone fails, while 3 and 7 pass.
bool flagIsValid(uint32_t flag) {
    if ((flag & ~kTvxpKnownFlags) != 0) return false;
    return (flag & kTvxpFlagEncrypted) == 0 || (flag & kTvxpFlagDigest) != 0;
}

// Little-endian: the bytes 01 02 00 00 give 0x0201 = 513. The caller passes exactly four bytes.
uint32_t decodeUint32(const std::string& bytes) {
    uint32_t value = 0;
    for (int n = 3; n >= 0; --n) value = (value << 8) | static_cast<uint8_t>(bytes[n]);
    return value;
}

// A zlib failure is raised as StreamExceptionEx, so callers see only the stream's own error type.
std::string inflatePayload(const std::string& payload) {
    try {
        return inflateBytes(payload.data(), payload.size(), DeflateWrapper::kZlib, kMaxInflatedSize);
    } catch (const ZlibException&) {
        throw StreamExceptionEx("TVXP.readData() Uncompress error.");
    }
}

// True when `key` turns the encrypted payload into `output` whose MD5 equals
// the decrypted digest. Payload and digest each start a fresh key stream.
bool tryKey(Arcfour& cipher, const std::string& key, const std::string& payload, std::string& output,
            const std::string& digest) {
    // setKey runs before each crypt so that the payload and the digest each start a fresh key
    // stream; the caller must size output to the payload beforehand.
    cipher.setKey(key);
    cipher.crypt(payload.data(), output.data(), payload.size());
    std::string computed = md5Digest(output);
    char expected[kTvxpDigestSize];
    cipher.setKey(key);
    cipher.crypt(digest.data(), expected, kTvxpDigestSize);
    return computed.compare(0, kTvxpDigestSize, expected, kTvxpDigestSize) == 0;
}

}  // namespace

std::string TVXP::readId() { return readExact(kTvxpIdSize); }

std::string TVXP::readAtom() {
    if (readId() != tvxp_id::kAtomStart) throw StreamExceptionEx("TVXP.readAtom() Invalid data start.");
    uint32_t size = readUint32();
    if (size > kMaxAtomSize) throw StreamExceptionEx("TVXP.readAtom() Invalid data size.");
    std::string content = readExact(size);
    if (readId() != tvxp_id::kAtomEnd) throw StreamExceptionEx("TVXP.readAtom() Invalid data end.");
    return content;
}

std::string TVXP::readData() {
    Block block = readBlock();
    if (!flagIsValid(block.flag)) throw StreamExceptionEx("TVXP.readData() Invalid data flag.");
    // Flag 0 or an empty payload is returned as read, with no digest check.
    if (block.flag == 0 || block.payload.empty()) return std::move(block.payload);

    // The encrypted path checks the digest inside decrypt, so only unencrypted data is compared
    // against its MD5 here.
    if (block.flag & kTvxpFlagEncrypted) {
        decrypt(block);
    } else if ((block.flag & kTvxpFlagDigest) && md5Digest(block.payload) != block.digest) {
        throw StreamExceptionEx("TVXP.readData() Invalid data.");
    }
    if (block.flag & kTvxpFlagCompressed) {
        trace("データは圧縮されています.");
        block.payload = inflatePayload(block.payload);
        trace("データ展開成功.");
    }
    trace("データ確定.");
    return std::move(block.payload);
}

void TVXP::skipData() {
    if (readId() != tvxp_id::kBlockStart) throw StreamExceptionEx("TVXP.skipData() Invalid data start.");
    // At most sixteen ids are read, that is fifteen atoms and the closing "edde"; a sixteenth id
    // that is not the end fails the block.
    for (uint32_t n = 0; n < kTvxpMaxBlockIds; ++n) {
        if (readId() == tvxp_id::kBlockEnd) return;
        readAtom();
    }
    throw StreamExceptionEx("TVXP.skipData() Invalid data end.");
}

// "sdds", elements, "edde": the block's payload, flag word and digest.
TVXP::Block TVXP::readBlock() {
    if (readId() != tvxp_id::kBlockStart) throw StreamExceptionEx("TVXP.readData() Invalid data start.");
    Block block;
    for (uint32_t n = 0; n < kTvxpMaxBlockIds; ++n) {
        std::string id = readId();
        if (id == tvxp_id::kBlockEnd) return block;
        applyElement(id, block);
    }
    throw StreamExceptionEx("TVXP.readData() Invalid data end.");
}

void TVXP::applyElement(const std::string& id, Block& block) {
    if (id == tvxp_id::kData) {
        block.payload = readAtom();
    } else if (id == tvxp_id::kFlag) {
        std::string content = readAtom();
        // A flag or digest atom of the wrong size is ignored, and the block keeps its default
        // value.
        if (content.size() == 4) block.flag = decodeUint32(content);
    } else if (id == tvxp_id::kDigest) {
        std::string content = readAtom();
        if (content.size() == kTvxpDigestSize) block.digest = std::move(content);
    } else {
        trace("Atomスキップ ID: %s", id.c_str());
        readAtom();
    }
}

// Tries the stored keys in order; on success the payload is the plain text.
void TVXP::decrypt(Block& block) {
    trace("データは暗号化されています.");
    KeyManager& keys = *params.keys;
    fetchKeysIfEmpty(keys);

    std::string output(block.payload.size(), '\0');
    Arcfour cipher;
    for (uint32_t k = 0; k < keys.count(); ++k) {
        trace("データの復号化を試行中... Key No.%d", k);
        if (tryKey(cipher, keys.entries[k].value, block.payload, output, block.digest)) {
            trace("データ復号化成功.");
            block.payload.swap(output);
            acceptKey(keys, k);
            return;
        }
    }
    // When no key matched and the purge removes keys, the frame fails and may be retried; when
    // nothing is left to purge, AbortException is raised instead.
    if (keys.purge() > 0) throw StreamExceptionEx("TVXP.readData() decryption failed.");
    throw AbortException("TVXP.readData() Lost keys.");
}

void TVXP::fetchKeysIfEmpty(KeyManager& keys) {
    if (keys.count() != 0) return;
    try {
        // A port check that answers 0 counts as a failure, and both failure kinds become
        // AbortException.
        if (pcpPortCheck(params, kPortCheckTimeoutMs) == 0) throw StreamExceptionEx("Port 0");
    } catch (const StreamExceptionEx& error) {
        throw AbortException("Portcheck error. " + error.message());
    } catch (const SocketException& error) {
        throw AbortException("Portcheck error. " + error.message());
    }
}

// The key that worked moves to the front; a change of key after an earlier
// success drops the expired ones.
void TVXP::acceptKey(KeyManager& keys, uint32_t index) {
    // Example: key 2 works after key 0 had worked. Keys 2 and 0 swap places, purge runs because
    // lastIndex was 0, and lastIndex then becomes 2.
    if (index != 0) {
        keys.exchange(index, 0);
        if (keys.lastIndex >= 0) keys.purge();
    }
    keys.lastIndex = static_cast<int32_t>(index);
}

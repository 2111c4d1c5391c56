// MD5 on Windows through BCrypt. mingw-w64's headers lack the ready handle
// BCRYPT_MD5_ALG_HANDLE, so the algorithm provider is opened once and kept for
// the process; a hash object is made per digest.
#include "platform/md5.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

namespace {

BCRYPT_ALG_HANDLE md5Provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (BCryptOpenAlgorithmProvider(&opened, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0) opened = nullptr;
        return opened;
    }();
    if (provider == nullptr) throw std::runtime_error("md5Digest() BCryptOpenAlgorithmProvider failed.");
    return provider;
}

}  // namespace

std::string md5Digest(const char* data, size_t size) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(md5Provider(), &hash, nullptr, 0, nullptr, 0, 0) < 0) {
        throw std::runtime_error("md5Digest() BCryptCreateHash failed.");
    }
    unsigned char digest[16];
    bool ok = true;
    // BCryptHashData takes at most 4 GiB at a time.
    for (size_t done = 0; ok && done < size;) {
        ULONG piece = static_cast<ULONG>(std::min<size_t>(size - done, 0x40000000));
        ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data + done)), piece, 0) >= 0;
        done += piece;
    }
    ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
    BCryptDestroyHash(hash);
    if (!ok) throw std::runtime_error("md5Digest() BCryptHashData failed.");
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

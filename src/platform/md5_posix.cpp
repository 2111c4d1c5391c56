// MD5 on Linux through OpenSSL's EVP interface.
#include "platform/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

// Hashes the whole input in one EVP call.
std::string md5Digest(const char* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Throws on a failed call or a digest of any length but 16.
    if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1 || length != 16) {
        throw std::runtime_error("md5Digest() EVP_Digest failed.");
    }
    return std::string(reinterpret_cast<char*>(digest), length);
}

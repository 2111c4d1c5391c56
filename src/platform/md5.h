// MD5 (RFC 1321) of a byte string: the 16-byte digest, from OpenSSL's EVP on
// Linux (md5_posix.cpp) and from BCrypt on Windows (md5_windows.cpp).
#pragma once

#include <string>

std::string md5Digest(const char* data, size_t size);
inline std::string md5Digest(const std::string& data) { return md5Digest(data.data(), data.size()); }

// SHA-256 (FIPS 180-4) of a byte string, in plain C++ and so the same on every
// system: for digests of the program's own texts, such as the hash that names
// the status page's style in its Content-Security-Policy. No state; safe on any
// thread.
#pragma once

#include <string>
#include <string_view>

// The 32-byte digest.
std::string sha256Digest(std::string_view data);

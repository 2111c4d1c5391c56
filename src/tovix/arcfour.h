// The RC4 stream cipher as published: key schedule, then one key stream that
// runs on across crypt calls until the next setKey. Nothing is dropped from the
// key stream. An object serves one reader call on the receive thread; its
// destructor wipes the key-dependent state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Arcfour {
public:
    Arcfour() = default;
    virtual ~Arcfour() { clear(); }
    Arcfour(const Arcfour&) = delete;
    Arcfour& operator=(const Arcfour&) = delete;

    // Runs the key schedule over `size` (at least 1) key bytes; both indices 0.
    virtual void setKey(const char* key, size_t size);
    // Indices 0 and all 256 state bytes 0.
    virtual void clear();
    // output[n] = input[n] XOR the next key-stream byte, for n below size.
    // `output` may be `input` (in place).
    virtual void crypt(const char* input, char* output, size_t size);

    void setKey(const std::string& key) { setKey(key.data(), key.size()); }

    uint32_t i = 0;  // kept in 0..255
    uint32_t j = 0;  // kept in 0..255
    uint8_t state[256] = {};
};

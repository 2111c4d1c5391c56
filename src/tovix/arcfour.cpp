/*
 * Runs the RC4 key schedule into `state` and XORs data with the key stream; `i` and `j` carry the
 * stream position from one crypt call to the next until setKey or clear resets them.
 */
#include "tovix/arcfour.h"

#include <utility>

#include "platform/memory.h"

void Arcfour::setKey(const char* key, size_t size) {
    i = 0;
    j = 0;
    for (uint32_t n = 0; n < 256; ++n) state[n] = static_cast<uint8_t>(n);
    uint8_t r = 0;
    for (uint32_t n = 0; n < 256; ++n) {
        // Key bytes repeat cyclically through n % size, and r wraps modulo 256 through the uint8_t
        // cast: a 16-byte key uses key[0] again at n = 16.
        r = static_cast<uint8_t>(r + state[n] + static_cast<uint8_t>(key[n % size]));
        std::swap(state[n], state[r]);
    }
}

void Arcfour::clear() {
    i = 0;
    j = 0;
    // A plain memset in a destructor may be optimised away.
    wipeMemory(state, sizeof state);
}

void Arcfour::crypt(const char* input, char* output, size_t size) {
    uint8_t x = static_cast<uint8_t>(i);
    uint8_t y = static_cast<uint8_t>(j);
    uint8_t* s = state;
    for (size_t n = 0; n < size; ++n) {
        x = static_cast<uint8_t>(x + 1);
        uint8_t a = s[x];
        y = static_cast<uint8_t>(y + a);
        uint8_t b = s[y];
        s[x] = b;
        s[y] = a;
        // Each input byte is read before its output byte is written, which lets output alias
        // input.
        output[n] = static_cast<char>(static_cast<uint8_t>(input[n]) ^ s[static_cast<uint8_t>(a + b)]);
    }
    i = x;
    j = y;
}

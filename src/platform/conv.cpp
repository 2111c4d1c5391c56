/*
 * Checks every byte first, so a text with a bad byte is a ConvError even when its digits would
 * overflow, then builds the value digit by digit against the bound.
 */
#include "platform/conv.h"

#include "platform/errors.h"

uint64_t toUint64(const std::string& text, uint64_t max) {
    if (text.empty()) throw ConvError("conversion " + text);
    for (char c : text) {
        if (c < '0' || c > '9') throw ConvError("conversion " + text);
    }
    uint64_t value = 0;
    for (char c : text) {
        // With max 65535, "65536" fails at its last digit: 6553 > (65535 - 6) / 10 = 6552.
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // value * 10 + digit > max, asked without overflowing 64 bits
        if (value > (max - digit) / 10) throw ConvOverflowError("Error: overflow " + text);
        value = value * 10 + digit;
    }
    return value;
}

uint16_t toUint16(const std::string& text) {
    return static_cast<uint16_t>(toUint64(text, UINT16_MAX));
}

uint32_t toUint32(const std::string& text) {
    return static_cast<uint32_t>(toUint64(text, UINT32_MAX));
}

#include "platform/conv.h"

#include "platform/errors.h"

namespace {

uint64_t toUnsigned(const std::string& text, uint64_t max) {
    if (text.empty()) throw ConvError("conversion " + text);
    for (char c : text) {
        if (c < '0' || c > '9') throw ConvError("conversion " + text);
    }
    uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > max) throw ConvOverflowError("Error: overflow " + text);
    }
    return value;
}

}  // namespace

uint16_t toUint16(const std::string& text) {
    return static_cast<uint16_t>(toUnsigned(text, UINT16_MAX));
}

uint32_t toUint32(const std::string& text) {
    return static_cast<uint32_t>(toUnsigned(text, UINT32_MAX));
}

// Strict decimal conversion: one or more digits 0 to 9 and nothing else.
// ConvError ("conversion <text>") for an empty text or any other byte,
// ConvOverflowError ("Error: overflow <text>") for a value beyond the width.
#pragma once

#include <cstdint>
#include <string>

uint16_t toUint16(const std::string& text);
uint32_t toUint32(const std::string& text);
// The same with any upper bound up to 2^64 - 1.
uint64_t toUint64(const std::string& text, uint64_t max);

// zlib inflation in one pass into blocks joined at the end (platform/byte_blocks.h),
// so the output is never copied into a buffer twice its size. The result is
// what the deflate stream holds up to its end marker; bytes after it are
// ignored. ZlibException when the data is corrupt, ends before the end
// marker, or would inflate to more than `maxOutput` bytes. Pure function.
#pragma once

#include <cstddef>
#include <string>

class MemoryReservation;

enum class DeflateWrapper {
    kRaw,   // RFC 1951 data alone (the inside of a gzip member)
    kZlib,  // RFC 1950 header and trailer
};

// 64 MiB: far above any channel list, low enough that a hostile peer cannot
// exhaust memory.
constexpr size_t kMaxInflatedSize = 64u * 1024u * 1024u;

// The output's blocks are charged to `reservation` when one is given:
// MemoryBudgetException when it cannot give the next.
std::string inflateBytes(const char* data, size_t size, DeflateWrapper wrapper,
                         size_t maxOutput = kMaxInflatedSize, MemoryReservation* reservation = nullptr);

// Bytes gathered in blocks and joined into one string once, for a body whose
// size is not known until its end: a growing string that doubles holds its
// old buffer and a new one twice as large while it copies, and the join here
// holds at most the bytes and one slice more. Each block is charged to a
// memory reservation (when given) before it is taken. Owned and used by one
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class MemoryReservation;

// The first block when no size is foreseen; each later block is as large as
// the bytes before it, between these two.
constexpr size_t kMinByteBlock = size_t{4} << 10;
constexpr size_t kMaxByteBlock = size_t{1} << 20;
// The join copies a block this much at a time and gives the copied pages
// back before it copies more, so that a large first block (a declared length)
// is never held twice.
constexpr size_t kJoinSlice = kMaxByteBlock;

class ByteBlocks {
public:
    // `firstBlock`: the room of the first block (a declared length, say; at
    // least 1). `reservation` (may be null: nothing is charged) is not owned
    // and must outlive this.
    explicit ByteBlocks(MemoryReservation* reservation = nullptr, size_t firstBlock = kMinByteBlock);
    ByteBlocks(const ByteBlocks&) = delete;
    ByteBlocks& operator=(const ByteBlocks&) = delete;

    // Appends `size` bytes, taking a new block when the last one is full.
    // MemoryBudgetException when the reservation cannot give a new block (what
    // fitted in the last block is appended).
    void append(const char* data, size_t size);
    size_t size() const { return size_; }

    // All bytes in one string, at most a page or so larger than they are, and
    // nothing left here. A single block that its bytes fill is moved out as it
    // is; otherwise the join charges its slice first (MemoryBudgetException
    // when it cannot) and gives each block back as soon as it is copied.
    std::string join();

private:
    // REQUIRES: the last block is full, or there is none.
    void addBlock();

    MemoryReservation* reservation_;
    size_t firstBlock_;
    std::vector<std::string> blocks_;  // each reserved to its room, never past it
    size_t size_ = 0;
};

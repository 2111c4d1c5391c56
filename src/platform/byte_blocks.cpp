#include "platform/byte_blocks.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/memory_budget.h"

namespace {

// A single block with at most this much room unused is moved out by the join
// as it is; the room it wastes is never touched.
constexpr size_t kMovableSpare = 4096;

// Appends `block` to `joined` a slice at a time, giving the pages of each
// copied slice back before the next, and then the block itself.
void moveInto(std::string& joined, std::string& block) {
    for (size_t at = 0; at < block.size(); at += kJoinSlice) {
        size_t slice = std::min(kJoinSlice, block.size() - at);
        joined.append(block.data() + at, slice);
        if (block.size() > kJoinSlice) releasePages(block.data() + at, slice);
    }
    std::string().swap(block);
}

}  // namespace

ByteBlocks::ByteBlocks(MemoryReservation* reservation, size_t firstBlock)
    : reservation_(reservation), firstBlock_(std::max<size_t>(firstBlock, 1)) {}

void ByteBlocks::addBlock() {
    size_t room = blocks_.empty() ? firstBlock_ : std::clamp(size_, kMinByteBlock, kMaxByteBlock);
    if (reservation_ && !reservation_->add(room)) {
        throw MemoryBudgetException("ByteBlocks.append() No memory left in the budget.");
    }
    blocks_.emplace_back();
    blocks_.back().reserve(room);
}

void ByteBlocks::append(const char* data, size_t size) {
    while (size > 0) {
        if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) addBlock();
        std::string& last = blocks_.back();
        size_t part = std::min(size, last.capacity() - last.size());
        last.append(data, part);
        size_ += part;
        data += part;
        size -= part;
    }
}

std::string ByteBlocks::join() {
    std::string joined;
    if (blocks_.size() == 1 && blocks_[0].capacity() - blocks_[0].size() <= kMovableSpare) {
        joined.swap(blocks_[0]);
    } else if (!blocks_.empty()) {
        size_t slice = 0;
        for (const std::string& block : blocks_) slice = std::max(slice, std::min(block.size(), kJoinSlice));
        if (reservation_ && !reservation_->add(slice)) {
            throw MemoryBudgetException("ByteBlocks.join() No memory left in the budget.");
        }
        joined.reserve(size_);
        for (std::string& block : blocks_) moveInto(joined, block);
    }
    blocks_.clear();
    size_ = 0;
    return joined;
}

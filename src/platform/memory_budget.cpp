/*
 * The fixed budget keeps its count under its own mutex, while a reservation keeps one reader's
 * running total, given back when it goes unless handed over.
 */
#include "platform/memory_budget.h"

#include <algorithm>

bool FixedMemoryBudget::take(size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    if (bytes > capacity_ - used_) return false;
    used_ += bytes;
    return true;
}

void FixedMemoryBudget::giveBack(size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    // Clamped at zero: giving back more than is held empties the count.
    used_ -= std::min(bytes, used_);
}

size_t FixedMemoryBudget::used() const {
    std::lock_guard<std::mutex> guard(lock_);
    return used_;
}

bool MemoryReservation::add(size_t bytes) {
    if (!budget_.take(bytes)) return false;
    taken_ += bytes;
    return true;
}

size_t MemoryReservation::handOver() {
    size_t taken = taken_;
    taken_ = 0;
    return taken;
}

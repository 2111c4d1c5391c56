/*
 * Counts all held-body memory in one mutex-guarded total, and reads a body in steps, charging each
 * step to a per-relay reservation that returns everything when it is destroyed.
 */
#include "proxy/held_budget.h"

#include <algorithm>

HeldBudget heldBudget;

bool HeldBudget::take(size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    // Comparing against capacity_ - used_ avoids adding, so nothing can wrap; used_ never exceeds
    // capacity_, so the subtraction cannot wrap either.
    if (bytes > capacity_ - used_) return false;
    used_ += bytes;
    return true;
}

void HeldBudget::giveBack(size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    used_ -= std::min(bytes, used_);
}

size_t HeldBudget::used() const {
    std::lock_guard<std::mutex> guard(lock_);
    return used_;
}

bool HeldReservation::add(size_t bytes) {
    if (!budget_.take(bytes)) return false;
    taken_ += bytes;
    return true;
}

HeldRead readHeldBody(Stream& stream, std::string& body, size_t limit, HeldReservation& reservation, BodyEnd end) {
    size_t allowed = 0;  // the part of `limit` reserved so far
    for (;;) {
        // With a limit of 600 KiB the steps are 256, 256 and 88 KiB; after the third, allowed
        // equals limit, so a body that has not ended gives kPastLimit.
        size_t step = std::min(kHeldBudgetStep, limit - allowed);
        if (!reservation.add(step)) return HeldRead::kPastBudget;
        allowed += step;
        if (readBodyToEnd(stream, body, allowed, end)) return HeldRead::kEnded;
        if (allowed == limit) return HeldRead::kPastLimit;
    }
}

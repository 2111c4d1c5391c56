#include "proxy/relaying/held_budget.h"

#include <algorithm>

FixedMemoryBudget heldBudget(kHeldBudgetBytes);

namespace {

// The string's room for a body read up to `allowed` bytes: one read block
// past it. A string that must grow at least doubles its capacity (so that
// growing costs linear time), and that is the memory it then takes.
size_t roomFor(const std::string& body, size_t allowed) {
    size_t needed = allowed + kHeldReadBlock;
    if (needed <= body.capacity()) return body.capacity();
    return std::max(needed, 2 * body.capacity());
}

}  // namespace

HeldRead readHeldBody(Stream& stream, std::string& body, size_t limit, MemoryReservation& reservation, BodyEnd end) {
    size_t allowed = 0;  // the part of `limit` that may be read so far
    size_t charged = 0;  // the string's memory taken from the budget
    for (;;) {
        allowed += std::min(kHeldBudgetStep, limit - allowed);
        size_t room = roomFor(body, allowed);
        if (room > charged) {
            if (!reservation.add(room - charged)) return HeldRead::kPastBudget;
            charged = room;
        }
        body.reserve(room);
        if (readBodyToEnd(stream, body, allowed, end)) return HeldRead::kEnded;
        if (allowed == limit) return HeldRead::kPastLimit;
    }
}

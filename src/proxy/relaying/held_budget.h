// The one memory budget shared by every body that a relay holds in memory (an
// answer without a length, a POST body without a length), across all
// connections served side by side, and the reader that holds a body within it.
// A body reserves its share step by step as it grows, never its full limit up
// front, and gives it back when the relay that held it is over. The budget
// guards its own count; a MemoryReservation belongs to one connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http.h"
#include "platform/memory_budget.h"

class Stream;

// The memory of all held bodies together stays within this.
constexpr size_t kHeldBudgetBytes = size_t{256} << 20;
// A held body may grow by this much at a time before the budget is asked again.
constexpr size_t kHeldBudgetStep = size_t{256} << 10;
// The most that readBodyToEnd reads past the limit it is given (its block).
constexpr size_t kHeldReadBlock = size_t{64} << 10;

// The proxy's budget of held bodies.
extern FixedMemoryBudget heldBudget;

enum class HeldRead {
    kEnded,       // the whole body is in memory
    kPastLimit,   // the body is longer than the limit
    kPastBudget,  // the budget could not give the next step
};

// Appends a body that ends at the sender's close to `body`, up to `limit`
// bytes (read in blocks: it may hold up to one block more before it stops),
// kHeldBudgetStep at a time. Before each step the string's room for it is
// made and charged to `reservation`, so that the budget counts the memory
// the body takes, not only its bytes. On kPastLimit and kPastBudget, `body`
// holds what was read so far and the rest is unread.
HeldRead readHeldBody(Stream& stream, std::string& body, size_t limit, MemoryReservation& reservation,
                      BodyEnd end = BodyEnd::kOrderlyCloseOnly);

// The one memory budget shared by every body that a relay holds in memory (an
// answer without a length, a POST body without a length), across all
// connections served side by side, and the reader that holds a body within it.
// A body reserves its share step by step as it grows, never its full limit up
// front, and gives it back when the relay that held it is over. The budget's
// count is guarded by `HeldBudget::lock_`; a HeldReservation belongs to one
// connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "http/http.h"

class Stream;

// The memory of all held bodies together stays within this.
constexpr size_t kHeldBudgetBytes = size_t{256} << 20;
// A held body may grow by this much at a time before the budget is asked again.
constexpr size_t kHeldBudgetStep = size_t{256} << 10;
// The most that readBodyToEnd reads past the limit it is given (its block).
constexpr size_t kHeldReadBlock = size_t{64} << 10;

class HeldBudget {
public:
    explicit HeldBudget(size_t capacity = kHeldBudgetBytes) : capacity_(capacity) {}
    HeldBudget(const HeldBudget&) = delete;
    HeldBudget& operator=(const HeldBudget&) = delete;

    // Takes `bytes` when they fit within the capacity; false (and nothing
    // taken) when they would pass it.
    bool take(size_t bytes);
    // Gives back bytes taken earlier.
    void giveBack(size_t bytes);
    size_t used() const;

private:
    const size_t capacity_;
    mutable std::mutex lock_;
    size_t used_ = 0;  // guarded by lock_
};

// The proxy's budget.
extern HeldBudget heldBudget;

// What one relay has taken from a budget; all of it goes back when this goes.
class HeldReservation {
public:
    explicit HeldReservation(HeldBudget& budget = heldBudget) : budget_(budget) {}
    ~HeldReservation() { budget_.giveBack(taken_); }
    HeldReservation(const HeldReservation&) = delete;
    HeldReservation& operator=(const HeldReservation&) = delete;

    // Takes `bytes` more; false when the budget cannot give them.
    bool add(size_t bytes);
    size_t taken() const { return taken_; }

private:
    HeldBudget& budget_;
    size_t taken_ = 0;
};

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
HeldRead readHeldBody(Stream& stream, std::string& body, size_t limit, HeldReservation& reservation,
                      BodyEnd end = BodyEnd::kOrderlyCloseOnly);

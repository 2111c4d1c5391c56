// Budgets of memory that readers charge step by step, before each step takes
// its memory, and the reservation that holds one reader's share. A budget is
// shared by every thread that reads into it: each implementation guards its
// own count. A MemoryReservation belongs to one reader's thread.
#pragma once

#include <cstddef>
#include <mutex>

// Memory handed out by the byte count. take and giveBack are safe on any
// thread; an implementation takes no lock of its caller's.
class MemoryBudget {
public:
    // Takes `bytes` when they fit; false (and nothing taken) when they would not.
    virtual bool take(size_t bytes) = 0;
    // Gives back bytes taken earlier.
    virtual void giveBack(size_t bytes) = 0;

protected:
    ~MemoryBudget() = default;
};

// A budget of a fixed capacity: what its takers hold together stays within it.
class FixedMemoryBudget final : public MemoryBudget {
public:
    explicit FixedMemoryBudget(size_t capacity) : capacity_(capacity) {}
    FixedMemoryBudget(const FixedMemoryBudget&) = delete;
    FixedMemoryBudget& operator=(const FixedMemoryBudget&) = delete;

    bool take(size_t bytes) override;
    void giveBack(size_t bytes) override;
    size_t used() const;

private:
    const size_t capacity_;
    mutable std::mutex lock_;
    size_t used_ = 0;  // guarded by lock_
};

// What one reader has taken from a budget; all of it goes back when this goes,
// unless it has been handed over to whatever keeps the memory afterwards.
class MemoryReservation {
public:
    explicit MemoryReservation(MemoryBudget& budget) : budget_(budget) {}
    ~MemoryReservation() { budget_.giveBack(taken_); }
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;

    // Takes `bytes` more; false when the budget cannot give them.
    bool add(size_t bytes);
    size_t taken() const { return taken_; }
    MemoryBudget& budget() const { return budget_; }
    // Returns what was taken and forgets it: the caller now answers for giving
    // it back to budget().
    size_t handOver();

private:
    MemoryBudget& budget_;
    size_t taken_ = 0;
};

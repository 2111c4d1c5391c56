// The downloaded YP lists that the index service keeps, one copy per index
// URL, and the downloads in flight, all of them together within one byte
// budget: a new copy, or the next step of a download, that would pass it
// drops the least recently used copies first. Owns the copies; callers get
// shared read-only references, which stay valid after a copy is dropped.
// Safe on any thread: every member takes `lock_` and nothing else, so it may
// be called with any other lock held.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/memory_budget.h"

// What the copies kept and the downloads in flight now add up to.
struct IndexCopyTotals {
    size_t bytes = 0;        // of the copies kept
    size_t count = 0;
    size_t downloading = 0;  // taken by downloads in flight
    size_t budget = 0;
};

// As a MemoryBudget it gives the downloads their memory (see take).
class IndexCopies final : public MemoryBudget {
public:
    using Copy = std::shared_ptr<const std::string>;

    explicit IndexCopies(size_t budgetBytes) : budget_(budgetBytes) {}
    IndexCopies(const IndexCopies&) = delete;
    IndexCopies& operator=(const IndexCopies&) = delete;

    // Keeps `copy` as the copy of `url` (replacing its old one) and makes it
    // the most recently used. What the download of it took from this budget
    // (`download`, when given) goes back first. Least recently used copies of
    // other URLs are dropped until the total fits the budget; a copy that
    // does not fit beside the downloads in flight even then is not kept at
    // all, and nothing else is dropped for it (the old one is gone). False then.
    bool put(const std::string& url, Copy copy, MemoryReservation* download = nullptr);
    // The copy of `url`, made the most recently used; null when there is none.
    Copy use(const std::string& url);
    // The copy of `url` without counting it as a use; null when there is none.
    Copy peek(const std::string& url) const;
    void drop(const std::string& url);
    // Changes the budget, dropping least recently used copies until they fit.
    void setBudget(size_t budgetBytes);
    IndexCopyTotals totals() const;

    // The memory of a download in flight, taken step by step before the step
    // takes it: least recently used copies are dropped to make room, as for a
    // new copy, but only when dropping them all would make room, so that no
    // copy is dropped in vain. False when the downloads in flight leave too
    // little room.
    bool take(size_t bytes) override;
    void giveBack(size_t bytes) override;

private:
    struct Entry {
        Copy copy;
        std::list<std::string>::iterator recency;  // position in recency_
    };
    // REQUIRES: lock_ held.
    void eraseEntry(std::map<std::string, Entry>::iterator entry);
    // Drops least recently used copies while `incoming` more bytes would pass
    // the budget. REQUIRES: lock_ held.
    void dropLeastRecentFor(size_t incoming);
    // Drops least recently used copies until `incoming` more bytes fit; false
    // (nothing dropped) when they cannot fit beside the downloads in flight.
    // REQUIRES: lock_ held.
    bool makeRoom(size_t incoming);

    mutable std::mutex lock_;  // guards every member below
    size_t budget_;
    size_t bytes_ = 0;                  // sum of the kept copies' sizes
    size_t downloading_ = 0;            // taken by downloads in flight
    std::map<std::string, Entry> entries_;
    std::list<std::string> recency_;    // URLs, least recently used first
};

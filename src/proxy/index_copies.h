// The downloaded YP lists that the index service keeps, one copy per index
// URL, all of them together within a byte budget: a new copy that would pass
// it drops the least recently used copies first. Owns the copies; callers get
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

// What the copies kept now add up to.
struct IndexCopyTotals {
    size_t bytes = 0;
    size_t count = 0;
    size_t budget = 0;
};

class IndexCopies {
public:
    using Copy = std::shared_ptr<const std::string>;

    explicit IndexCopies(size_t budgetBytes) : budget_(budgetBytes) {}
    IndexCopies(const IndexCopies&) = delete;
    IndexCopies& operator=(const IndexCopies&) = delete;

    // Keeps `copy` as the copy of `url` (replacing its old one) and makes it
    // the most recently used. Least recently used copies of other URLs are
    // dropped until the total fits the budget; a copy larger than the whole
    // budget is not kept at all (and the old one is gone). False then.
    bool put(const std::string& url, Copy copy);
    // The copy of `url`, made the most recently used; null when there is none.
    Copy use(const std::string& url);
    // The copy of `url` without counting it as a use; null when there is none.
    Copy peek(const std::string& url) const;
    void drop(const std::string& url);
    // Changes the budget, dropping least recently used copies until they fit.
    void setBudget(size_t budgetBytes);
    IndexCopyTotals totals() const;

private:
    struct Entry {
        Copy copy;
        std::list<std::string>::iterator recency;  // position in recency_
    };
    // REQUIRES: lock_ held.
    void eraseEntry(std::map<std::string, Entry>::iterator entry);
    // Drops least recently used copies until `incoming` more bytes fit.
    // REQUIRES: lock_ held.
    void makeRoom(size_t incoming);

    mutable std::mutex lock_;  // guards every member below
    size_t budget_;
    size_t bytes_ = 0;                  // sum of the kept copies' sizes
    std::map<std::string, Entry> entries_;
    std::list<std::string> recency_;    // URLs, least recently used first
};

/*
 * Keeps one downloaded list per URL, ordered by a list of URLs from least to most recently used
 * whose node iterators the map entries hold; every size change goes through bytes_, which eviction
 * compares to the budget.
 */
#include "proxy/index_copies.h"

void IndexCopies::eraseEntry(std::map<std::string, Entry>::iterator entry) {
    bytes_ -= entry->second.copy->size();
    recency_.erase(entry->second.recency);
    entries_.erase(entry);
}

// With budget 100, 90 kept and 30 incoming, least recently used copies go until at most 70 bytes
// remain kept.
void IndexCopies::makeRoom(size_t incoming) {
    while (!recency_.empty() && bytes_ + incoming > budget_) eraseEntry(entries_.find(recency_.front()));
}

bool IndexCopies::put(const std::string& url, Copy copy) {
    std::lock_guard<std::mutex> guard(lock_);
    auto old = entries_.find(url);
    if (old != entries_.end()) eraseEntry(old);
    // Checked before makeRoom, so that a copy too large for the whole budget drops no other copy.
    if (copy->size() > budget_) return false;
    makeRoom(copy->size());
    bytes_ += copy->size();
    recency_.push_back(url);
    entries_.emplace(url, Entry{std::move(copy), std::prev(recency_.end())});
    return true;
}

IndexCopies::Copy IndexCopies::use(const std::string& url) {
    std::lock_guard<std::mutex> guard(lock_);
    auto entry = entries_.find(url);
    if (entry == entries_.end()) return nullptr;
    recency_.splice(recency_.end(), recency_, entry->second.recency);
    return entry->second.copy;
}

IndexCopies::Copy IndexCopies::peek(const std::string& url) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto entry = entries_.find(url);
    return entry == entries_.end() ? nullptr : entry->second.copy;
}

void IndexCopies::drop(const std::string& url) {
    std::lock_guard<std::mutex> guard(lock_);
    auto entry = entries_.find(url);
    if (entry != entries_.end()) eraseEntry(entry);
}

void IndexCopies::setBudget(size_t budgetBytes) {
    std::lock_guard<std::mutex> guard(lock_);
    budget_ = budgetBytes;
    // Zero incoming drops copies only until the kept ones alone fit the new budget.
    makeRoom(0);
}

IndexCopyTotals IndexCopies::totals() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {bytes_, entries_.size(), budget_};
}

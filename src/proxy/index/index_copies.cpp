/*
 * Keeps one downloaded list per URL in a map, alongside a list of URLs ordered from least to most
 * recently used; each map entry holds its own node's iterator, so a use or an erase reaches that
 * node directly. Downloads in flight reserve bytes through take, and put moves them into the
 * stored copy.
 */
#include "proxy/index/index_copies.h"

#include <algorithm>

void IndexCopies::eraseEntry(std::map<std::string, Entry>::iterator entry) {
    bytes_ -= entry->second.copy->size();
    recency_.erase(entry->second.recency);
    entries_.erase(entry);
}

// With budget 100, copies A (40, least recent) and B (20), 10 downloading and 40 incoming, the
// total is 110, so A goes and 70 fits.
void IndexCopies::dropLeastRecentFor(size_t incoming) {
    while (!recency_.empty() && bytes_ + downloading_ + incoming > budget_) eraseEntry(entries_.find(recency_.front()));
}

bool IndexCopies::makeRoom(size_t incoming) {
    // Checked before anything is dropped, and written without addition, so no copy is dropped when
    // room cannot be made and no sum can wrap.
    if (incoming > budget_ || downloading_ > budget_ - incoming) return false;
    dropLeastRecentFor(incoming);
    return true;
}

bool IndexCopies::put(const std::string& url, Copy copy, MemoryReservation* download) {
    std::lock_guard<std::mutex> guard(lock_);
    // A reservation from another budget is left alone; the subtraction is clamped so that
    // downloading_ never falls below zero.
    if (download != nullptr && &download->budget() == this) downloading_ -= std::min(download->handOver(), downloading_);
    auto old = entries_.find(url);
    // Erased first, so that the old copy's bytes no longer count against the room for the new one.
    if (old != entries_.end()) eraseEntry(old);
    if (!makeRoom(copy->size())) return false;
    bytes_ += copy->size();
    recency_.push_back(url);
    entries_.emplace(url, Entry{std::move(copy), std::prev(recency_.end())});
    return true;
}

bool IndexCopies::take(size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!makeRoom(bytes)) return false;
    downloading_ += bytes;
    return true;
}

void IndexCopies::giveBack(size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    downloading_ -= std::min(bytes, downloading_);
}

IndexCopies::Copy IndexCopies::use(const std::string& url) {
    std::lock_guard<std::mutex> guard(lock_);
    auto entry = entries_.find(url);
    if (entry == entries_.end()) return nullptr;
    // splice moves the node to the back without invalidating the iterator stored in the entry.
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
    dropLeastRecentFor(0);
}

IndexCopyTotals IndexCopies::totals() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {bytes_, entries_.size(), downloading_, budget_};
}

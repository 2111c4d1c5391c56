/*
 * Maintains a KeyManager's key list. add deduplicates by value and stamps the time, exchange
 * changes the trial order, and purge keeps the keys whose unsigned age fits `lifetime`.
 */
#include "tovix/key.h"

#include <utility>

#include "platform/clock.h"
#include "tovix/common.h"

void KeyManager::clear() {
    entries.clear();
    lifetime = 0;
    lastIndex = -1;
}

void KeyManager::exchange(uint32_t a, uint32_t b) {
    if (a == b) return;
    trace("鍵を交換. Key No.%d ⇔ Key No.%d", a, b);
    std::swap(entries[a], entries[b]);
}

uint32_t KeyManager::add(const std::string& key, uint32_t time) {
    if (time == 0) time = nowSeconds();
    // This is a linear search by value. A match only has its time replaced, so its place in trial
    // order stays.
    for (uint32_t n = 0; n < count(); ++n) {
        if (entries[n].value == key) {
            trace("鍵を更新. Key No.%d", n);
            entries[n].time = time;
            return n;
        }
    }
    trace("鍵を追加.");
    entries.push_back(Key{key, time});
    return count() - 1;
}

uint32_t KeyManager::purge() {
    uint32_t now = nowSeconds();
    std::vector<Key> alive;
    for (Key& key : entries) {
        uint32_t age = now - key.time;  // a stamp in the future gives a huge age
        // An age equal to lifetime still survives. With lifetime 0, only keys stamped in the
        // current second remain.
        if (age <= lifetime) alive.push_back(std::move(key));
    }
    entries = std::move(alive);
    trace("生存中の鍵: %d", count());
    return count();
}

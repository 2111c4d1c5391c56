// The key store of one stream handle: the 16-byte RC4 keys known to the handle,
// in trial order, each with a time stamp. Used only on the handle's receive
// thread (directly for "keyn"/"lift" elements, through the TVXP reader and the
// port check), so it takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kKeySize = 16;

struct Key {
    std::string value;  // exactly kKeySize bytes
    uint32_t time = 0;  // seconds since 1970
};

class KeyManager {
public:
    KeyManager() { clear(); }

    // Empties the store; lifetime 0, lastIndex -1.
    void clear();
    // Swaps the records at a and b (both below count()).
    void exchange(uint32_t a, uint32_t b);
    // Adds a key (exactly kKeySize bytes) stamped `time` (0: now), or refreshes
    // the time of an equal key in place; returns the key's index.
    uint32_t add(const std::string& key, uint32_t time);
    // Drops keys older than `lifetime` (unsigned age); returns how many are left.
    uint32_t purge();
    uint32_t count() const { return static_cast<uint32_t>(entries.size()); }

    std::vector<Key> entries;
    uint32_t lifetime = 0;
    int32_t lastIndex = -1;
};

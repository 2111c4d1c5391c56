/*
 * Builds ahead of time the bytes the soak expects: header lines reduced to one value per name, the
 * proxy's whole text and error responses, and pseudo-random bodies that any side can rebuild from
 * a seed.
 */
#include "soak/wire.h"

#include <cstring>

namespace soak {

HeaderMap headerMap(const HeaderLines& lines) {
    HeaderMap map;
    for (const auto& [name, raw] : lines) {
        size_t start = raw.find_first_not_of(" \t");
        // A value made only of blanks becomes empty, and a repeated name keeps its last line.
        map[name] = start == std::string::npos ? std::string() : raw.substr(start);
    }
    return map;
}

std::string writeLines(const HeaderLines& lines) {
    std::string out;
    // No blank is added after the colon, so the raw text reappears exactly as it was sent.
    for (const auto& [name, raw] : lines) out += name + ":" + raw + "\r\n";
    return out;
}

std::string writeMap(const HeaderMap& map) {
    std::string out;
    for (const auto& [name, value] : map) out += name + ": " + value + "\r\n";
    return out;
}

std::string textReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string errorAnswer(int status, const std::string& body) {
    static const std::map<int, std::string> kReasons = {{400, "Bad Request"},
                                                        {403, "Forbidden"},
                                                        {414, "URI Too Long"},
                                                        {431, "Request Header Fields Too Large"},
                                                        {502, "Bad Gateway"},
                                                        {504, "Gateway Timeout"}};
    auto found = kReasons.find(status);
    // A status missing from the table still gets a reason, "Error".
    return "HTTP/1.1 " + std::to_string(status) + " " + (found == kReasons.end() ? "Error" : found->second) +
           "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

uint64_t nextRandom(uint64_t& state) {
    // The state moves on by a fixed step before mixing, so every call advances it.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string patternBytes(uint64_t seed, size_t size) {
    std::string out(size, '\0');
    uint64_t state = seed;
    size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        uint64_t value = nextRandom(state);
        // The value is copied in the host's byte order, so a seed gives the same bytes only on
        // machines of one byte order.
        std::memcpy(out.data() + at, &value, 8);
    }
    // The tail takes the first size - at bytes of one more value. Size 13 fills bytes 0 to 7 from
    // the first value and bytes 8 to 12 from five bytes of the second.
    if (at < size) {
        uint64_t value = nextRandom(state);
        std::memcpy(out.data() + at, &value, size - at);
    }
    return out;
}

}  // namespace soak

#include "soak/wire.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace soak {

HeaderMap headerMap(const HeaderLines& lines) {
    HeaderMap map;
    for (const auto& [name, raw] : lines) {
        size_t start = raw.find_first_not_of(" \t");
        map[name] = start == std::string::npos ? std::string() : raw.substr(start);
    }
    return map;
}

std::string writeLines(const HeaderLines& lines) {
    std::string out;
    for (const auto& [name, raw] : lines) out += name + ":" + raw + "\r\n";
    return out;
}

std::string writeMap(const HeaderMap& map) {
    std::string out;
    for (const auto& [name, value] : map) out += name + ": " + value + "\r\n";
    return out;
}

namespace {

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isHopByHop(const std::string& name) {
    for (const char* hop : {"Connection", "Proxy-Connection", "Keep-Alive", "TE", "Upgrade", "Proxy-Authorization"}) {
        if (sameName(name, hop)) return true;
    }
    return false;
}

}  // namespace

HeaderLines relayedLines(const HeaderLines& lines) {
    HeaderLines relayed;
    for (const auto& [name, raw] : lines) {
        if (isHopByHop(name)) continue;
        size_t start = raw.find_first_not_of(" \t");
        relayed.emplace_back(name, start == std::string::npos ? std::string() : raw.substr(start));
    }
    return relayed;
}

void setLine(HeaderLines& lines, const std::string& name, const std::string& value) {
    HeaderLines result;
    bool done = false;
    for (const auto& line : lines) {
        if (!sameName(line.first, name)) {
            result.push_back(line);
        } else if (!done) {
            result.emplace_back(line.first, value);
            done = true;
        }
    }
    if (!done) result.emplace_back(name, value);
    lines = result;
}

std::string writeRelayed(const HeaderLines& lines) {
    std::string out;
    for (const auto& [name, value] : lines) out += name + ": " + value + "\r\n";
    return out;
}

std::string errorAnswer(const std::string& statusLine, const std::string& cause) {
    std::string body = cause + "\n";
    return statusLine + "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string textReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

uint64_t nextRandom(uint64_t& state) {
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
        std::memcpy(out.data() + at, &value, 8);
    }
    if (at < size) {
        uint64_t value = nextRandom(state);
        std::memcpy(out.data() + at, &value, size - at);
    }
    return out;
}

}  // namespace soak

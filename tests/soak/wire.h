// What the proxy puts on the wire, as the soak computes it in advance: header
// lines as peers write them and as they pass through a map of one value per
// name (the relay before HTTP/1.1), the proxy's own text and error answers, and the bodies of the
// soak's origin, which are pseudo-random bytes that both sides can rebuild
// from a number.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace soak {

// Header lines as a peer writes them: the name and the raw text after the
// colon (leading blanks included).
using HeaderLines = std::vector<std::pair<std::string, std::string>>;
// The proxy's view of them: one value per name, leading blanks dropped, a
// later line replacing an earlier one.
using HeaderMap = std::map<std::string, std::string>;

HeaderMap headerMap(const HeaderLines& lines);
// "Name:raw\r\n" for each line, in order.
std::string writeLines(const HeaderLines& lines);
// "Name: value\r\n" for each entry, in map order.
std::string writeMap(const HeaderMap& map);

// The proxy's own 200 text/plain reply carrying `body`.
std::string textReply(const std::string& body);
// The proxy's error answer with `status` carrying `body` (its cause and a LF).
std::string errorAnswer(int status, const std::string& body);

// `size` bytes that depend only on `seed`.
std::string patternBytes(uint64_t seed, size_t size);
// A step of splitmix64: mixes `state` forward and returns the next number.
uint64_t nextRandom(uint64_t& state);

}  // namespace soak

// What the proxy puts on the wire, as the soak computes it in advance: the
// header lines of a relayed message after the proxy's header map (one line per
// name, sorted, "Name: value"), its own text replies, and the bodies of the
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
// The proxy's view of relayed lines: every one in order, leading blanks
// dropped, without the hop-by-hop fields of one connection.
HeaderLines relayedLines(const HeaderLines& lines);
// Sets `name` as the proxy does: the first line of that name (any case) takes
// `value`, later ones go; without one it is appended.
void setLine(HeaderLines& lines, const std::string& name, const std::string& value);
// "Name: value\r\n" for each of relayedLines(lines).
std::string writeRelayed(const HeaderLines& lines);
// The proxy's error answer for a relayed request: status line and cause.
std::string errorAnswer(const std::string& statusLine, const std::string& cause);

// The proxy's own 200 text/plain reply carrying `body`.
std::string textReply(const std::string& body);

// `size` bytes that depend only on `seed`.
std::string patternBytes(uint64_t seed, size_t size);
// A step of splitmix64: mixes `state` forward and returns the next number.
uint64_t nextRandom(uint64_t& state);

}  // namespace soak

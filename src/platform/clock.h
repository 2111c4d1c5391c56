// The system clock in whole seconds since 1970, a monotonic millisecond clock
// and the millisecond sleep, each with a seam for tests: a test may freeze the
// system clock at a chosen second and move it, move the monotonic clock ahead,
// or make sleeps return at once, without changing any wait constant.
#pragma once

#include <cstdint>
#include <string>

uint32_t nowSeconds();
void sleepMilliseconds(uint32_t milliseconds);
// A clock that only moves forward, in milliseconds from an arbitrary start:
// for deadlines, which must not jump with the system clock.
uint64_t monotonicMilliseconds();
// The UTC date and time of `seconds` since 1970, as "2026-12-17T05:00:00".
std::string utcTimeText(int64_t seconds);

namespace testing_seams {
// Freezes nowSeconds() at `seconds`; unfreezeClock() returns to the real clock.
void freezeClock(uint32_t seconds);
void advanceClock(uint32_t seconds);
void unfreezeClock();
// Divides every sleep by `divisor` (1 restores real sleeps).
void setSleepDivisor(uint32_t divisor);
// Moves monotonicMilliseconds() forward by `milliseconds`, on top of real time.
void advanceMonotonicClock(uint64_t milliseconds);
}  // namespace testing_seams

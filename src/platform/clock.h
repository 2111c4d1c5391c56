// The system clock in whole seconds since 1970 and the millisecond sleep, each
// with a seam for tests: a test may freeze the clock at a chosen second and
// move it, or make sleeps return at once, without changing any wait constant.
#pragma once

#include <cstdint>

uint32_t nowSeconds();
void sleepMilliseconds(uint32_t milliseconds);

namespace testing_seams {
// Freezes nowSeconds() at `seconds`; unfreezeClock() returns to the real clock.
void freezeClock(uint32_t seconds);
void advanceClock(uint32_t seconds);
void unfreezeClock();
// Divides every sleep by `divisor` (1 restores real sleeps).
void setSleepDivisor(uint32_t divisor);
}  // namespace testing_seams

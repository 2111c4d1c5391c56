/*
 * Reads the system clock, the steady clock and sleeps through process-wide atomics that tests can
 * set: a frozen flag and its second, a sleep divisor, and a millisecond offset added to the steady
 * clock. Because each seam is an atomic, a test's setting reaches every thread at its next call.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {
std::atomic<bool> frozen{false};
std::atomic<uint32_t> frozenSeconds{0};
std::atomic<uint32_t> sleepDivisor{1};
std::atomic<uint64_t> monotonicOffset{0};
}  // namespace

uint32_t nowSeconds() {
    if (frozen.load()) return frozenSeconds.load();
    return static_cast<uint32_t>(std::time(nullptr));
}

void sleepMilliseconds(uint32_t milliseconds) {
    uint32_t divisor = sleepDivisor.load();
    // Microseconds keep the sleep from rounding down to zero: 100 ms with divisor 1000 sleeps 100
    // microseconds; the divisor is never 0, since setSleepDivisor turns 0 into 1.
    std::this_thread::sleep_for(std::chrono::microseconds(uint64_t{milliseconds} * 1000 / divisor));
}

std::string utcTimeText(int64_t seconds) {
    using namespace std::chrono;
    sys_seconds time{std::chrono::seconds{seconds}};
    // floor rounds toward the past, so a second before 1970 falls on the day before: -1 gives
    // 1969-12-31T23:59:59, and time - day is always 0 to 86399 seconds.
    sys_days day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss<std::chrono::seconds> clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

uint64_t monotonicMilliseconds() {
    auto elapsed = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
           monotonicOffset.load();
}

namespace testing_seams {

void freezeClock(uint32_t seconds) {
    frozenSeconds.store(seconds);
    // The second is stored before the flag, so a reader that sees frozen reads the chosen second.
    frozen.store(true);
}

void advanceClock(uint32_t seconds) { frozenSeconds.fetch_add(seconds); }

void unfreezeClock() { frozen.store(false); }

void setSleepDivisor(uint32_t divisor) { sleepDivisor.store(divisor == 0 ? 1 : divisor); }

void advanceMonotonicClock(uint64_t milliseconds) { monotonicOffset.fetch_add(milliseconds); }

}  // namespace testing_seams

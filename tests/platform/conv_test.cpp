/*
 * Tests for the decimal converters. toUint16 and toUint32 take plain digits with any number of
 * leading zeros. Anything else throws ConvError with the text, and too large a value throws
 * ConvOverflowError with the text. toUint64 takes its upper bound as an argument.
 */
#include "platform/conv.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

TEST(ConvTest, AcceptsPlainDigitsWithLeadingZeros) {
    EXPECT_EQ(toUint16("08080"), 8080);
    EXPECT_EQ(toUint16("65535"), 65535);
    EXPECT_EQ(toUint16("0"), 0);
    EXPECT_EQ(toUint32("4294967295"), 4294967295u);
    EXPECT_EQ(toUint32("0000000000000000000012"), 12u);
}

TEST(ConvTest, RejectsAnythingButDigits) {
    // An empty text, a sign, a blank at either end and a hex prefix are all refused, not just
    // letters.
    for (const char* text : {"", "+80", "-1", " 80", "80 ", "0x10", "8a"}) {
        try {
            toUint16(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const ConvError& error) {
            EXPECT_EQ(error.message(), std::string("conversion ") + text);
        }
    }
}

TEST(ConvTest, ReportsOverflowWithTheText) {
    struct Case {
        const char* text;
        bool wide;
    } cases[] = {{"65536", false}, {"4294967296", false}, {"4294967296", true}, {"99999999999999999999999", true}};
    for (const auto& c : cases) {
        try {
            if (c.wide) {
                toUint32(c.text);
            } else {
                toUint16(c.text);
            }
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const ConvOverflowError& error) {
            EXPECT_EQ(error.message(), std::string("Error: overflow ") + c.text);
        }
    }
}

TEST(ConvTest, SixtyFourBitsUpToTheGivenBound) {
    // The bound is inclusive: INT64_MAX itself passes, and one more overflows.
    EXPECT_EQ(toUint64("9223372036854775807", INT64_MAX), uint64_t{INT64_MAX});
    EXPECT_EQ(toUint64("18446744073709551615", UINT64_MAX), UINT64_MAX);
    for (const char* text : {"9223372036854775808", "18446744073709551616", "99999999999999999999"}) {
        EXPECT_THROW(toUint64(text, INT64_MAX), ConvOverflowError) << text;
    }
    // With the full 64-bit bound, only a value past 2^64-1 overflows.
    EXPECT_THROW(toUint64("18446744073709551616", UINT64_MAX), ConvOverflowError);
}

}  // namespace

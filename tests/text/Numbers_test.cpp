// The one number reader: whole runs of digits only, and the limit exact.
#include "text/Numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kelvra {
namespace {

// The limit is inclusive, and a refusal covers the whole text: no leading part is taken, so "1f"
// in base 10 gives false and not 1.
TEST(ParseUnsigned, TakesWholeRunsOfDigitsUpToTheLimit) {
    struct Case {
        const char* text;
        // A std::string, so that a case can hold a zero byte: the last one passes its length, 3,
        // as the constructor would otherwise stop at the zero. Its literal is split because "\02"
        // would be read as a single octal escape.
        std::string digits;
        int base;
        uint64_t limit;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"decimal", "12345", 10, 99999, true, 12345},
        {"leading zeros", "007", 10, 10, true, 7},
        {"the limit itself", "65535", 10, 65535, true, 65535},
        {"one above the limit", "65536", 10, 65535, false, 0},
        {"largest 64-bit value", "18446744073709551615", 10, UINT64_MAX, true, UINT64_MAX},
        {"past 64 bits", "18446744073709551616", 10, UINT64_MAX, false, 0},
        {"hex either case", "fF", 16, 255, true, 255},
        {"hex digit in decimal", "1f", 10, 99, false, 0},
        {"empty", "", 10, 99, false, 0},
        {"sign", "+1", 10, 99, false, 0},
        {"minus", "-1", 10, 99, false, 0},
        {"blank before", " 1", 10, 99, false, 0},
        {"blank after", "1 ", 10, 99, false, 0},
        {"byte 0 inside", std::string("1\0" "2", 3), 10, 999, false, 0},
    };
    for (const Case& c : cases) {
        // Starts at 0 for each case, which is why the refused ones expect 0.
        uint64_t value = 0;
        EXPECT_EQ(c.ok, ParseUnsigned(c.digits, c.base, c.limit, value)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;  // left alone on failure
    }
}

// No limit is passed: it follows from the type of the output variable, 2147483647 for int32_t and
// 255 for uint8_t. One above it must fail rather than wrap.
TEST(ParseDigits, StopsAtTheLargestValueOfItsType) {
    int32_t i = 0;
    EXPECT_TRUE(ParseDigits("2147483647", i));
    EXPECT_EQ(std::numeric_limits<int32_t>::max(), i);
    EXPECT_FALSE(ParseDigits("2147483648", i));
    // uint8_t is a character type to the streams, yet the text must be read as a number here.
    uint8_t small = 0;
    EXPECT_TRUE(ParseDigits("255", small));
    EXPECT_FALSE(ParseDigits("256", small));
    int64_t big = 0;
    EXPECT_TRUE(ParseDigits("9223372036854775807", big));
    EXPECT_FALSE(ParseDigits("9223372036854775808", big));
}

}  // namespace
}  // namespace kelvra

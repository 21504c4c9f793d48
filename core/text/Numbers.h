// The one reader of numbers in outside text (settings, snapshot sizes,
// listings, server replies, the environment): a whole run of digits, no
// sign, no blanks. Pure functions, safe from any thread; nothing here
// throws: a text that is not such a number gives false.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace kelvra {

// value := the number written by digits in base 10 or 16 ("0".."9", and
// "a".."f" in either case for 16), when it is at most limit. False for an
// empty text, any other character, or a value above limit; value is then
// left as it was.
bool ParseUnsigned(std::string_view digits, int base, uint64_t limit, uint64_t& value);

// ParseUnsigned in base 10 into an integer type, up to its largest value.
template <typename Int>
bool ParseDigits(std::string_view digits, Int& out) {
    uint64_t v = 0;
    if (!ParseUnsigned(digits, 10, static_cast<uint64_t>(std::numeric_limits<Int>::max()), v))
        return false;
    out = static_cast<Int>(v);
    return true;
}

}  // namespace kelvra

#include "text/Numbers.h"

namespace kelvra {

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

}  // namespace

bool ParseUnsigned(std::string_view digits, int base, uint64_t limit, uint64_t& value) {
    if (digits.empty()) return false;
    const uint64_t b = static_cast<uint64_t>(base);
    uint64_t v = 0;
    for (char c : digits) {
        const int d = DigitValue(c);
        if (d >= base) return false;
        // v * b + d > limit, asked without overflow.
        if (v > (limit - static_cast<uint64_t>(d)) / b) return false;
        v = v * b + static_cast<uint64_t>(d);
    }
    value = v;
    return true;
}

}  // namespace kelvra

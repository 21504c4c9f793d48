#include "text/Settings.h"

#include <limits>

namespace kelvra {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int32_t StrToIntDef(std::string_view text, int32_t fallback) {
    // Strict: a value of ftp.ini that isn't wholly a number falls back to
    // the default rather than being half read.
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == text.size()) return fallback;  // no digits
    // The magnitude, up to 2^31 (the size of INT32_MIN).
    const int64_t limit = negative ? int64_t{1} << 31 : std::numeric_limits<int32_t>::max();
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const int d = base == 16 ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (d < 0) return fallback;
        value = value * base + d;
        if (value > limit) return fallback;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

std::string SettingFTPHost(const StringList& settings) { return settings.Value(kKeyFTPHost); }

int32_t SettingFTPPort(const StringList& settings) {
    return StrToIntDef(settings.Value(kKeyFTPPort), kDefaultFTPPort);
}

std::string SettingFTPDir(const StringList& settings) { return settings.Value(kKeyFTPDir); }

std::string SettingExMask(const StringList& settings) { return settings.Value(kKeyExMask); }

int32_t SettingKeepAlive(const StringList& settings) {
    return StrToIntDef(settings.Value(kKeyKeepAlive), kDefaultKeepAlive);
}

}  // namespace kelvra

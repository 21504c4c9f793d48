#include "text/Settings.h"

#include <limits>

#include "text/Numbers.h"
#include "text/TextCase.h"

namespace kelvra {

int32_t StrToIntDef(std::string_view text, int32_t fallback) {
    return StrToInt(text).value_or(fallback);
}

std::optional<int32_t> StrToInt(std::string_view text) {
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
    // The magnitude, up to 2^31 (the size of INT32_MIN).
    const uint64_t limit = negative ? uint64_t{1} << 31 : std::numeric_limits<int32_t>::max();
    uint64_t value = 0;
    if (!ParseUnsigned(text.substr(i), base, limit, value)) return std::nullopt;
    const int64_t magnitude = static_cast<int64_t>(value);
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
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

std::optional<std::string> SettingText(std::string_view fileValue) { return std::string(fileValue); }

std::optional<std::string> SettingInteger(std::string_view fileValue) {
    std::optional<int32_t> n = StrToInt(fileValue);
    if (!n) return std::nullopt;
    return std::to_string(*n);
}

const SettingKey* FindSettingKey(std::string_view name) {
    for (const SettingKey& key : kSettingKeys)
        if (EqualIgnoringCase(name, key.name)) return &key;
    return nullptr;
}

}  // namespace kelvra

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

bool SettingPassive(const StringList& settings) {
    return StrToIntDef(settings.Value(kKeyPassive), 0) == 1;
}

bool SettingTLS(const StringList& settings) { return StrToIntDef(settings.Value(kKeyTLS), 0) == 1; }

std::string SettingTLSFingerprint(const StringList& settings) {
    return settings.Value(kKeyTLSFingerprint);
}

int32_t SettingTimeout(const StringList& settings) {
    std::optional<int32_t> seconds = StrToInt(settings.Value(kKeyTimeout));
    return seconds && *seconds >= 1 ? *seconds : kDefaultTimeout;
}

int32_t SettingConnections(const StringList& settings) {
    std::optional<int32_t> n = StrToInt(settings.Value(kKeyConnections));
    return n && *n >= 1 && *n <= kMaxConnections ? *n : 1;
}

bool SettingDotFiles(const StringList& settings) {
    return StrToIntDef(settings.Value(kKeyDotFiles), 0) == 1;
}

std::optional<std::string> SettingSessionCount(std::string_view fileValue) {
    std::optional<int32_t> n = StrToInt(fileValue);
    if (!n || *n < 1 || *n > kMaxConnections) return std::nullopt;
    return std::to_string(*n);
}

std::optional<std::string> SettingSwitch(std::string_view fileValue) {
    return std::string(StrToIntDef(fileValue, 0) == 1 ? "1" : "0");
}

std::optional<std::string> SettingSeconds(std::string_view fileValue) {
    std::optional<int32_t> n = StrToInt(fileValue);
    if (!n || *n < 1) return std::nullopt;
    return std::to_string(*n);
}

}  // namespace kelvra

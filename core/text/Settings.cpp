/*
 * Turns the lines of a StringList into the values the program works with. A key's name is looked
 * up in kSettingKeys, its line goes through that entry's effective function, and an absent line or
 * a refused text gives way to the key's default; typed readers then turn the resulting text into a
 * number, a bool or a string. Integer keys share one strict parser and come back in plain decimal,
 * whatever spelling the file uses. The two fingerprint readers go round this path and give the raw
 * line. Nothing is cached, so a changed list shows at the next read.
 */
#include "text/Settings.h"

#include <cctype>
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
    // The sign has been taken by now, so "-$10" reads as -16 and "x1F" as 31. The "0x" form needs
    // a character after the "0", which keeps a lone "0" decimal.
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
    // i may equal the size here, as for "" or "-"; substr then gives an empty view and doesn't
    // throw. The limit depends on the sign: "-2147483648" passes, "2147483648" gives nothing.
    if (!ParseUnsigned(text.substr(i), base, limit, value)) return std::nullopt;
    // Widened to 64 bits before the sign is applied, since 2^31 has no positive int32_t; its
    // negation fits again.
    const int64_t magnitude = static_cast<int64_t>(value);
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

namespace {

// The number StrToInt reads, when it lies from low to high, in decimal.
std::optional<std::string> IntegerFrom(std::string_view fileValue, int32_t low, int32_t high) {
    // Going through the number drops the file's spelling: for a port, both " +21" and "$15" come
    // out as "21".
    std::optional<int32_t> n = StrToInt(fileValue);
    if (!n || *n < low || *n > high) return std::nullopt;
    return std::to_string(*n);
}

// The upper bound for keys that set none of their own; StrToInt has already refused anything
// larger.
constexpr int32_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// The result of the lookup is dereferenced unchecked, so name must be one of the names in
// kSettingKeys. The reference is to the table's own entry, which lets SettingDefault tell keys
// apart by address.
const SettingKey& Key(const char* name) { return *FindSettingKey(name); }

// The value of an integer key: SettingValue gives it in decimal, from 0 up
// (IntegerFrom's ranges), or the key's default.
int32_t IntegerValue(const StringList& settings, const char* name) {
    int32_t n = 0;
    ParseDigits(SettingValue(settings, Key(name)), n);
    return n;
}

}  // namespace

// Never refuses, so the default stands in only for a missing line; a line with an empty value
// stays empty.
std::optional<std::string> SettingText(std::string_view fileValue) { return std::string(fileValue); }

std::optional<std::string> SettingHost(std::string_view fileValue) {
    if (fileValue.empty()) return std::nullopt;
    return std::string(fileValue);
}

std::optional<std::string> SettingPort(std::string_view fileValue) {
    return IntegerFrom(fileValue, kMinPort, kMaxPort);
}

std::optional<std::string> SettingMilliseconds(std::string_view fileValue) {
    return IntegerFrom(fileValue, 0, kMaxInt32);
}

std::optional<std::string> SettingSwitch(std::string_view fileValue) {
    return IntegerFrom(fileValue, 0, 1);
}

std::optional<std::string> SettingSeconds(std::string_view fileValue) {
    return IntegerFrom(fileValue, 1, kMaxInt32);
}

std::optional<std::string> SettingSessionCount(std::string_view fileValue) {
    return IntegerFrom(fileValue, 1, kMaxConnections);
}

std::optional<std::string> SettingRetryCount(std::string_view fileValue) {
    return IntegerFrom(fileValue, 0, kMaxRetries);
}

std::optional<std::string> SettingFingerprint(std::string_view fileValue) {
    // The normal form serves only as the test; the caller gets the file's spelling and has to
    // normalise it before comparing digits.
    if (!fileValue.empty() && NormalFingerprint(fileValue).empty()) return std::nullopt;
    return std::string(fileValue);
}

std::optional<std::string> SettingProtocol(std::string_view fileValue) {
    // Gives the constant rather than the file's text, so "sftp" becomes "SFTP" and SettingSFTP can
    // compare exactly.
    if (EqualIgnoringCase(fileValue, kProtocolFTP)) return std::string(kProtocolFTP);
    if (EqualIgnoringCase(fileValue, kProtocolSFTP)) return std::string(kProtocolSFTP);
    return std::nullopt;
}

std::optional<std::string> SettingHostKey(std::string_view fileValue) {
    if (!fileValue.empty() && NormalHostKeyFingerprint(fileValue).empty()) return std::nullopt;
    return std::string(fileValue);
}

std::string NormalHostKeyFingerprint(std::string_view text) {
    std::string_view t = text;
    if (t.size() < 7 || !EqualIgnoringCase(t.substr(0, 7), "SHA256:")) return "";
    t.remove_prefix(7);
    // Takes off one "=" at most: a second one leaves 44 characters, which the length test refuses.
    if (!t.empty() && t.back() == '=') t.remove_suffix(1);
    // 32 bytes in base64 without padding: 43 characters, the last of which
    // carries only four bits (A, E, I, ..., w: a multiple of four).
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (t.size() != 43) return "";
    for (char c : t)
        if (kAlphabet.find(c) == std::string_view::npos) return "";
    // 43 characters carry 258 bits, two more than the hash, and those two must be zero: "E" (index
    // 4) can end the text, "B" (index 1) can't. The loop above has made sure that find succeeds
    // here.
    if (kAlphabet.find(t.back()) % 4 != 0) return "";
    return "SHA256:" + std::string(t);
}

std::string NormalFingerprint(std::string_view text) {
    std::string_view t = text;
    // The prefix has to go first, because its "S" would fail the hexadecimal test below.
    if (t.size() >= 7 && EqualIgnoringCase(t.substr(0, 7), "SHA256:")) t.remove_prefix(7);
    std::string digits;
    for (char c : t) {
        if (c == ':') continue;
        // The cast matters: passing a negative char to isxdigit or toupper is undefined behaviour.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return digits.size() == 64 ? digits : "";
}

const char* SettingTakes(const SettingKey& key) {
    struct Form {
        std::optional<std::string> (*read)(std::string_view);
        const char* takes;
    };
    static constexpr Form kForms[] = {
        {SettingText, "any text on one line"},
        {SettingHost, "a host name or address (not empty)"},
        {SettingPort, "a port number (1 to 65535)"},
        {SettingMilliseconds, "a number of milliseconds (0 to 2147483647; 0: none)"},
        {SettingSwitch, "0 or 1"},
        {SettingSeconds, "a number of seconds (1 or more)"},
        {SettingSessionCount, "a number of sessions (1 to 16)"},
        {SettingRetryCount, "a number of logins again (0 to 100)"},
        {SettingFingerprint, "SHA256: followed by 64 hexadecimal digits"},
        {SettingProtocol, "FTP or SFTP"},
        {SettingHostKey, "SHA256: followed by 43 base64 characters, as ssh-keygen -l prints it"},
    };
    // Entries are matched by function pointer. A key with a new effective function gets the
    // general text below until kForms has a row for it, and the ranges written out in the rows
    // must follow kMaxConnections, kMaxRetries and the port limits by hand.
    for (const Form& f : kForms)
        if (f.read == key.effective) return f.takes;
    return "a value of its own form";
}

const SettingKey* FindSettingKey(std::string_view name) {
    for (const SettingKey& key : kSettingKeys)
        if (EqualIgnoringCase(name, key.name)) return &key;
    return nullptr;
}

std::string SettingDefault(const StringList& settings, const SettingKey& key) {
    // Compares addresses, so key must be the table's entry and not a copy. The address test also
    // has to come first: SettingSFTP reads Protocol through SettingValue, which can come back
    // here, and for that key the test fails at once and ends the recursion.
    if (&key == &Key(kKeyFTPPort) && SettingSFTP(settings)) return std::to_string(kDefaultSFTPPort);
    return key.defaultValue;
}

std::string SettingValue(const StringList& settings, const SettingKey& key) {
    const int index = settings.IndexOfName(key.name);
    if (index >= 0)
        if (std::optional<std::string> v = key.effective(settings.ValueFromIndex(index))) return *v;
    return SettingDefault(settings, key);
}

std::string SettingFTPHost(const StringList& settings) { return SettingValue(settings, Key(kKeyFTPHost)); }

int32_t SettingFTPPort(const StringList& settings) { return IntegerValue(settings, kKeyFTPPort); }

std::string SettingFTPDir(const StringList& settings) { return SettingValue(settings, Key(kKeyFTPDir)); }

std::string SettingExMask(const StringList& settings) { return SettingValue(settings, Key(kKeyExMask)); }

int32_t SettingKeepAlive(const StringList& settings) { return IntegerValue(settings, kKeyKeepAlive); }

bool SettingPassive(const StringList& settings) { return IntegerValue(settings, kKeyPassive) == 1; }

bool SettingTLS(const StringList& settings) { return IntegerValue(settings, kKeyTLS) == 1; }

std::string SettingTLSFingerprint(const StringList& settings) {
    return settings.Value(kKeyTLSFingerprint);
}

int32_t SettingTimeout(const StringList& settings) { return IntegerValue(settings, kKeyTimeout); }

int32_t SettingConnections(const StringList& settings) {
    return IntegerValue(settings, kKeyConnections);
}

bool SettingDotFiles(const StringList& settings) { return IntegerValue(settings, kKeyDotFiles) == 1; }

int32_t SettingRelistAfter(const StringList& settings) { return IntegerValue(settings, kKeyRelistAfter); }

int32_t SettingRetries(const StringList& settings) { return IntegerValue(settings, kKeyRetries); }
bool SettingSFTP(const StringList& settings) {
    return SettingValue(settings, Key(kKeyProtocol)) == kProtocolSFTP;
}

std::string SettingHostKeyFingerprint(const StringList& settings) {
    return settings.Value(kKeyHostKeyFingerprint);
}

std::string SettingKeyFile(const StringList& settings) { return SettingValue(settings, Key(kKeyKeyFile)); }

std::string SettingsRefusedBySFTP(const StringList& settings) {
    if (!SettingSFTP(settings)) return "";
    // Names only the first key found, in this order: with both Passive=1 and TLS=1 the text speaks
    // of Passive, and TLS comes up once that is gone. The fingerprint is tested as raw text, so
    // one that can't be read is refused too.
    const char* key = SettingPassive(settings)                 ? kKeyPassive
                      : SettingTLS(settings)                   ? kKeyTLS
                      : !SettingTLSFingerprint(settings).empty() ? kKeyTLSFingerprint
                                                               : nullptr;
    if (!key) return "";
    return std::string(key) + " is an FTP setting, and this working copy talks SFTP (" + kKeyProtocol +
           "=SFTP), which has no data connections and no certificates: take it out with "
           "kelvra-cli config WC --unset " + key;
}

bool SettingMLSD(const StringList& settings) { return IntegerValue(settings, kKeyMLSD) == 1; }

bool SettingListOverControl(const StringList& settings) { return IntegerValue(settings, kKeyListOverControl) == 1; }

bool SettingMLSDStamps(const StringList& settings) { return IntegerValue(settings, kKeyMLSDStamps) == 1; }

}  // namespace kelvra

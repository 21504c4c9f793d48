// The settings keys of ftp.ini, their defaults, the integer conversion of
// FTPPort, KeepAlive, Passive, TLS, Timeout, Connections and DotFiles, and the one
// table of every key. Pure functions over a StringList and constant data; nothing here
// fails: a missing or unreadable value gives the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/StringList.h"

namespace kelvra {

inline constexpr const char* kKeyFTPHost = "FTPHost";
inline constexpr const char* kKeyFTPPort = "FTPPort";
inline constexpr const char* kKeyFTPDir = "FTPDir";
inline constexpr const char* kKeyExMask = "ExMask";
inline constexpr const char* kKeyKeepAlive = "KeepAlive";
// Written only when asked for, after the keys above: a working copy without
// them talks plain FTP with active data connections, as it always did.
inline constexpr const char* kKeyPassive = "Passive";
inline constexpr const char* kKeyTLS = "TLS";
inline constexpr const char* kKeyTLSFingerprint = "TLSFingerprint";
inline constexpr const char* kKeyTimeout = "Timeout";
// Without it a working copy works over one session, as it always did.
inline constexpr const char* kKeyConnections = "Connections";
// Without it the local walk leaves out every name that begins with ".".
inline constexpr const char* kKeyDotFiles = "DotFiles";

inline constexpr int kDefaultFTPPort = 21;
inline constexpr int kDefaultKeepAlive = 20000;
inline constexpr int kDefaultTimeout = 120;
// The most sessions a working copy works over at once.
inline constexpr int kMaxConnections = 16;

// Signed 32-bit conversion: leading blanks skipped, optional sign, decimal
// digits or hexadecimal after "$", "x", "X", "0x" or "0X". Any other
// character (a trailing blank too), no digits, or overflow gives fallback.
int32_t StrToIntDef(std::string_view text, int32_t fallback);
// The same conversion; nothing when StrToIntDef would give its fallback.
std::optional<int32_t> StrToInt(std::string_view text);

// The values of ftp.ini by their keys, with the defaults of missing ones.
std::string SettingFTPHost(const StringList& settings);
int32_t SettingFTPPort(const StringList& settings);
std::string SettingFTPDir(const StringList& settings);
std::string SettingExMask(const StringList& settings);
int32_t SettingKeepAlive(const StringList& settings);
// True only for the whole number 1.
bool SettingPassive(const StringList& settings);
bool SettingTLS(const StringList& settings);
std::string SettingTLSFingerprint(const StringList& settings);
// Seconds, 1 or more; the default for a missing value, one that isn't a
// whole number, and one below 1 (a limit is always kept).
int32_t SettingTimeout(const StringList& settings);
// Sessions to work over at once, 1 to kMaxConnections; 1 for a missing value
// and for any other text (one session, as a working copy always had).
int32_t SettingConnections(const StringList& settings);
// True only for the whole number 1: the local walk takes names that begin
// with "." (but the metadata folder and temporary files).
bool SettingDotFiles(const StringList& settings);

// How the engine reads a key's text, for the settings table: the value it
// works with, or nothing when it would not use the text (and takes the
// default). SettingText takes any text as it stands; SettingInteger reads
// it as StrToInt does and gives the number in decimal.
std::optional<std::string> SettingText(std::string_view fileValue);
std::optional<std::string> SettingInteger(std::string_view fileValue);
// A switch: "1" for the whole number 1, "0" for any other text.
std::optional<std::string> SettingSwitch(std::string_view fileValue);
// Seconds as SettingTimeout reads them; nothing below 1.
std::optional<std::string> SettingSeconds(std::string_view fileValue);
// A session count as SettingConnections reads it; nothing outside 1 to 16.
std::optional<std::string> SettingSessionCount(std::string_view fileValue);

// One key of ftp.ini: its name, what it means (one line for the user), its
// default as text, and how the engine reads a file's text for it.
struct SettingKey {
    const char* name;
    const char* meaning;
    const char* defaultValue;  // "" for the empty text
    std::optional<std::string> (*effective)(std::string_view fileValue);
};

// Every key this version reads, in the order a new working copy writes
// them. A key added here is shown, set and unset by kelvra-cli config with
// no more code.
inline constexpr SettingKey kSettingKeys[] = {
    {kKeyFTPHost, "the FTP server's host name or address",
     "", SettingText},
    {kKeyFTPPort, "its port (21 when missing)",
     "21", SettingInteger},
    {kKeyFTPDir, "the remote root, such as /www (empty: the server's root)",
     "", SettingText},
    {kKeyExMask, "exclusion masks, separated by \";\"",
     "", SettingText},
    {kKeyKeepAlive, "milliseconds between keep-alives (20000 when missing, 0: none)",
     "20000", SettingInteger},
    {kKeyPassive, "1: passive data connections (EPSV, else PASV); otherwise active",
     "0", SettingSwitch},
    {kKeyTLS, "1: explicit FTPS (AUTH TLS), the login and all data encrypted",
     "0", SettingSwitch},
    {kKeyTLSFingerprint, "SHA256:HEX: accept exactly this server certificate, not the trust store",
     "", SettingText},
    {kKeyTimeout, "seconds every wait for the server may take (120 when missing)",
     "120", SettingSeconds},
    {kKeyConnections, "sessions to work over at once, 1 to 16 (1 when missing)",
     "1", SettingSessionCount},
    {kKeyDotFiles, "1: local names that begin with \".\" are checked in like any other",
     "0", SettingSwitch},
};

// The table's entry for name (letter case ignored), or nullptr.
const SettingKey* FindSettingKey(std::string_view name);

}  // namespace kelvra

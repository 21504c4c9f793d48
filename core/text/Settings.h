// The settings keys of ftp.ini (one table), their defaults, and the integer
// conversion used for FTPPort, KeepAlive, Passive, TLS and Timeout. Pure
// functions over a StringList; nothing here fails: a missing or unreadable
// value gives the default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/StringList.h"

namespace kelvra {

inline constexpr const char* kKeyFTPHost = "FTPHost";
inline constexpr const char* kKeyFTPPort = "FTPPort";
inline constexpr const char* kKeyFTPDir = "FTPDir";
inline constexpr const char* kKeyExMask = "ExMask";
inline constexpr const char* kKeyKeepAlive = "KeepAlive";
// Written only when asked for, after the keys above (a working copy without
// them talks plain FTP with active data connections).
inline constexpr const char* kKeyPassive = "Passive";
inline constexpr const char* kKeyTLS = "TLS";
inline constexpr const char* kKeyTLSFingerprint = "TLSFingerprint";
inline constexpr const char* kKeyTimeout = "Timeout";

// Every key of ftp.ini, in the order a new working copy writes them, with
// what it means (for help texts and the config command).
struct SettingKey {
    const char* name;
    const char* meaning;
};
inline constexpr SettingKey kSettingKeys[] = {
    {kKeyFTPHost, "the FTP server's host name or address"},
    {kKeyFTPPort, "its port (21 when missing)"},
    {kKeyFTPDir, "the remote root, such as /www (empty: the server's root)"},
    {kKeyExMask, "exclusion masks, separated by \";\""},
    {kKeyKeepAlive, "milliseconds between keep-alives (20000 when missing, 0: none)"},
    {kKeyPassive, "1: passive data connections (EPSV, else PASV); otherwise active"},
    {kKeyTLS, "1: explicit FTPS (AUTH TLS), the login and all data encrypted"},
    {kKeyTLSFingerprint,
     "SHA256:HEX: accept exactly this server certificate instead of the trust store"},
    {kKeyTimeout, "seconds every wait for the server may take (120 when missing)"},
};

inline constexpr int kDefaultFTPPort = 21;
inline constexpr int kDefaultKeepAlive = 20000;
inline constexpr int kDefaultTimeout = 120;

// Signed 32-bit conversion: leading blanks skipped, optional sign, decimal
// digits or hexadecimal after "$", "x", "X", "0x" or "0X". Any other
// character (a trailing blank too), no digits, or overflow gives fallback.
int32_t StrToIntDef(std::string_view text, int32_t fallback);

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

}  // namespace kelvra

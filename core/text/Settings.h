// The settings keys of ftp.ini, their defaults, and the integer conversion
// used for FTPPort and KeepAlive. Pure functions over a StringList; nothing
// here fails: a missing or unreadable value gives the default.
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

inline constexpr int kDefaultFTPPort = 21;
inline constexpr int kDefaultKeepAlive = 20000;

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

}  // namespace kelvra

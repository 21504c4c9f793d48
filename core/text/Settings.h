// The settings keys of ftp.ini, their defaults, the integer conversion of
// every key that holds a number or a switch, and the one table of every key
// with the rule of what it takes. Pure functions over a StringList and
// constant data; nothing fails: a missing or unreadable value gives the default.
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
// Without it a check-in lists a folder again before writing there once its
// listing is 5 seconds old.
inline constexpr const char* kKeyRelistAfter = "RelistAfter";
// Without it a connection lost during a walk or an apply is logged in
// again and the step repeated up to kDefaultRetries times; 0 ends the work
// at the first loss, as it always did.
inline constexpr const char* kKeyRetries = "Retries";
// MLSD=1 lists with MLSD where the server offers machine listings; without
// it (or 0) the login and every listing are as they always were.
inline constexpr const char* kKeyMLSD = "MLSD";
// ListOverControl=1 lists folders by STAT over the control connection where
// the server does so; without it (or 0) no STAT is ever sent.
inline constexpr const char* kKeyListOverControl = "ListOverControl";
// Written by the program, never asked for: last.remote holds the exact
// stamps of machine listings, so the remote walk compares them exactly.
inline constexpr const char* kKeyMLSDStamps = "MLSDStamps";
// Without it (or with FTP) a working copy talks FTP, as it always did.
inline constexpr const char* kKeyProtocol = "Protocol";
// SFTP only: the server's host key pinned, and the private key to log in with.
inline constexpr const char* kKeyHostKeyFingerprint = "HostKeyFingerprint";
inline constexpr const char* kKeyKeyFile = "KeyFile";
inline constexpr const char* kProtocolFTP = "FTP";
inline constexpr const char* kProtocolSFTP = "SFTP";

inline constexpr int kDefaultFTPPort = 21;
inline constexpr int kDefaultSFTPPort = 22;
inline constexpr int kDefaultKeepAlive = 20000;
inline constexpr int kDefaultTimeout = 120;
// The most sessions a working copy works over at once.
inline constexpr int kMaxConnections = 16;
inline constexpr int kDefaultRetries = 3;
// The most logins again one step may take after lost connections.
inline constexpr int kMaxRetries = 100;

// Signed 32-bit conversion: leading blanks skipped, optional sign, decimal
// digits or hexadecimal after "$", "x", "X", "0x" or "0X". Any other
// character (a trailing blank too), no digits, or overflow gives fallback.
int32_t StrToIntDef(std::string_view text, int32_t fallback);
// The same conversion; nothing when StrToIntDef would give its fallback.
std::optional<int32_t> StrToInt(std::string_view text);

// The values of ftp.ini by their keys (SettingValue over the table below):
// the default for a missing value and for one the key can't take, such as
// a port outside 1 to 65535, a negative KeepAlive, a Timeout below 1 (a
// limit is always kept) or Connections outside 1 to kMaxConnections (one
// session, as a working copy always had).
std::string SettingFTPHost(const StringList& settings);
int32_t SettingFTPPort(const StringList& settings);
std::string SettingFTPDir(const StringList& settings);
std::string SettingExMask(const StringList& settings);
int32_t SettingKeepAlive(const StringList& settings);
// True only for the whole number 1.
bool SettingPassive(const StringList& settings);
bool SettingTLS(const StringList& settings);
// The file's text as it stands: a fingerprint that can't be read is not
// replaced by the default (that would quietly trust the trust store); the
// session's opener refuses it.
std::string SettingTLSFingerprint(const StringList& settings);
int32_t SettingTimeout(const StringList& settings);
int32_t SettingConnections(const StringList& settings);
// True only for the whole number 1: the local walk takes names that begin
// with "." (but the metadata folder and temporary files).
bool SettingDotFiles(const StringList& settings);
// Milliseconds a remote folder's listing counts as fresh for the check a
// check-in makes before it writes over or deletes a file there (0: list
// again before every write).
int32_t SettingRelistAfter(const StringList& settings);
// How many times one step logs in again after a lost connection (0: none).
int32_t SettingRetries(const StringList& settings);
// True only for the whole number 1: folders are listed with MLSD where
// the server offers it.
bool SettingMLSD(const StringList& settings);
// True only for the whole number 1: folders are listed by STAT over the
// control connection where a probe after the login finds the server does so.
bool SettingListOverControl(const StringList& settings);
// True only for the whole number 1 (kKeyMLSDStamps).
bool SettingMLSDStamps(const StringList& settings);
// True when Protocol says SFTP; FTP otherwise (missing, FTP, or a text it
// can't take: the engine then keeps to FTP, and config names the line).
bool SettingSFTP(const StringList& settings);
// The pin as the file gives it (refused when unreadable, as TLSFingerprint).
std::string SettingHostKeyFingerprint(const StringList& settings);
std::string SettingKeyFile(const StringList& settings);
// The text that refuses settings an SFTP working copy can't take (Passive=1,
// TLS=1, a TLSFingerprint: FTP's data connections and certificates), naming
// the key and how to take it out; "" when none is set or over FTP.
std::string SettingsRefusedBySFTP(const StringList& settings);

// How the engine reads a key's text: the value it works with, or nothing
// when the text is not one the key can take (the engine then takes the
// default, or for TLSFingerprint refuses to connect). Each is the one rule
// of its keys, for the readers above, kelvra-cli init and config alike.
// The integers are read as StrToInt reads them and given in decimal.
// Any text as it stands (FTPDir, ExMask).
std::optional<std::string> SettingText(std::string_view fileValue);
// A host name or address: any text but the empty one.
std::optional<std::string> SettingHost(std::string_view fileValue);
// A TCP port, 1 to 65535: the one range of a port, for ftp.ini, both
// front ends and the session alike.
inline constexpr int32_t kMinPort = 1, kMaxPort = 65535;
constexpr bool IsPortNumber(int64_t n) { return n >= kMinPort && n <= kMaxPort; }
std::optional<std::string> SettingPort(std::string_view fileValue);
// Milliseconds, 0 (none) or more.
std::optional<std::string> SettingMilliseconds(std::string_view fileValue);
// A switch: 0 or 1.
std::optional<std::string> SettingSwitch(std::string_view fileValue);
// Seconds, 1 or more.
std::optional<std::string> SettingSeconds(std::string_view fileValue);
// A session count, 1 to kMaxConnections.
std::optional<std::string> SettingSessionCount(std::string_view fileValue);
// A count of logins again, 0 to kMaxRetries.
std::optional<std::string> SettingRetryCount(std::string_view fileValue);
// A SHA-256 fingerprint as NormalFingerprint reads it, or the empty text
// (none); the text as it stands.
std::optional<std::string> SettingFingerprint(std::string_view fileValue);
// FTP or SFTP, in either case; given upper-cased.
std::optional<std::string> SettingProtocol(std::string_view fileValue);
// An SSH host key's SHA-256 fingerprint as OpenSSH prints it ("SHA256:" and
// 43 base64 characters), or the empty text (none); the text as it stands.
std::optional<std::string> SettingHostKey(std::string_view fileValue);

// Lenient on the form people copy fingerprints in (either case, ":" between
// the bytes, the "SHA256:" prefix in any case or left out): the 64 digits
// upper-cased, or empty when text is no SHA-256 fingerprint.
std::string NormalFingerprint(std::string_view text);
// Strict where NormalFingerprint is lenient: base64 tells letter case apart,
// so only the prefix may be in any case, and a trailing "=" may be left on
// (what a copy from another tool brings); "SHA256:" and the 43 characters,
// or empty when text is no SSH SHA-256 fingerprint.
std::string NormalHostKeyFingerprint(std::string_view text);

// One key of ftp.ini: its name, what it means (one line for the user), its
// default as text, and how the engine reads a file's text for it (which is
// also what kelvra-cli lets be written).
struct SettingKey {
    const char* name;
    const char* meaning;
    const char* defaultValue;  // "" for the empty text
    std::optional<std::string> (*effective)(std::string_view fileValue);
    // Strict where a default would do harm: a text the key can't take is
    // refused when connecting rather than replaced by the default (a pin
    // that can't be read must not fall back to the trust store).
    bool refusedWhenInvalid = false;
};

// What a key's reading takes, for the user ("a port number (1 to 65535)"):
// read after "is not" and after "can take:".
const char* SettingTakes(const SettingKey& key);

// Every key this version reads, in the order a new working copy writes
// them. A key added here is shown, set, unset and checked by kelvra-cli
// config with no more code.
inline constexpr SettingKey kSettingKeys[] = {
    {kKeyFTPHost, "the FTP server's host name or address",
     "", SettingHost},
    {kKeyFTPPort, "its port (21 when missing, 22 with SFTP)",
     "21", SettingPort},
    {kKeyFTPDir, "the remote root, such as /www (relative: under the login folder; empty: the login folder)",
     "", SettingText},
    {kKeyExMask, "exclusion masks, separated by \";\"",
     "", SettingText},
    {kKeyKeepAlive, "milliseconds between keep-alives (20000 when missing, 0: none)",
     "20000", SettingMilliseconds},
    {kKeyPassive, "1: passive data connections (EPSV, else PASV); otherwise active",
     "0", SettingSwitch},
    {kKeyTLS, "1: explicit FTPS (AUTH TLS), the login and all data encrypted",
     "0", SettingSwitch},
    {kKeyTLSFingerprint, "SHA256:HEX: accept exactly this server certificate, not the trust store",
     "", SettingFingerprint, true},
    {kKeyTimeout, "seconds every wait for the server may take (120 when missing)",
     "120", SettingSeconds},
    {kKeyConnections, "sessions to work over at once, 1 to 16 (1 when missing)",
     "1", SettingSessionCount},
    {kKeyDotFiles, "1: local names that begin with \".\" are checked in like any other",
     "0", SettingSwitch},
    {kKeyRelistAfter, "milliseconds a check-in trusts a folder's listing before writing there (5000 when missing, 0: list every time)",
     "5000", SettingMilliseconds},
    {kKeyRetries, "times a lost connection is logged in again for one step, with a growing pause (3 when missing, 0: none)",
     "3", SettingRetryCount},
    {kKeyMLSD, "1: list folders with MLSD where the server offers it (exact stamps); 0 or missing: LIST",
     "0", SettingSwitch},
    {kKeyListOverControl, "1: list folders by STAT over the control connection where the server does so, several at once; 0 or missing: LIST",
     "0", SettingSwitch},
    {kKeyMLSDStamps, "1: last.remote holds MLSD's exact stamps (written by the program)",
     "0", SettingSwitch},
    {kKeyProtocol, "FTP or SFTP (FTP when missing; SFTP: FTPPort 22 when missing, no Passive or TLS)",
     "FTP", SettingProtocol},
    {kKeyHostKeyFingerprint, "SHA256:BASE64 (SFTP): accept exactly this host key, not ~/.ssh/known_hosts",
     "", SettingHostKey, true},
    {kKeyKeyFile, "SFTP: the private key file to log in with (its passphrase asked as the password)",
     "", SettingText},
};

// The table's entry for name (letter case ignored), or nullptr.
const SettingKey* FindSettingKey(std::string_view name);

// The default of key in settings: the table's, but FTPPort's is 22 where
// Protocol says SFTP.
std::string SettingDefault(const StringList& settings, const SettingKey& key);

// The value the engine works with for key: the text of its first line as
// key.effective reads it, or the default when there is no line or the
// text is not one the key can take.
std::string SettingValue(const StringList& settings, const SettingKey& key);

}  // namespace kelvra

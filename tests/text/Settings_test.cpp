/*
 * Checks how settings are read from "Key=value" lines: the integer parser by itself, the typed
 * readers, and the table that holds each key's default and rule. The lists are filled in memory
 * through lines(), so no file is involved. The same texts go through a reader and through the
 * effective function of the key's table entry, which gives the accepted form or nothing, and both
 * must agree. A refused text counts as a missing one and yields the default.
 */
#include "text/Settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

using namespace kelvra;

namespace {

// Blanks may stand in front, then one sign, then decimal digits or hex digits behind "$", "x" or
// "0x". Anything left over, even a single trailing blank, refuses the whole text.
TEST(Settings, StrToIntDef) {
    struct Case {
        const char* text;
        std::string in;
        // The sign counts in the range check: $80000000 is 2147483648, one too many for int32_t,
        // while -$80000000 is exactly the smallest value.
        int32_t result;
    } cases[] = {
        {"decimal", "2121", 2121},
        {"leading blanks skipped", "  2121", 2121},
        {"trailing blank", "2121 ", -1},
        {"blank inside", "21 21", -1},
        {"tab is not a blank", "\t2121", -1},
        {"plus", "+21", 21},
        {"minus", "-21", -21},
        {"blank after the sign", "- 21", -1},
        {"two signs", "--21", -1},
        {"leading zeros", "0021", 21},
        {"zero", "0", 0},
        {"$ hex: $15 is 21", "$15", 21},
        {"x hex", "x1F", 31},
        {"X hex", "X1f", 31},
        {"0x hex", "0x15", 21},
        {"0X hex", "0XfF", 255},
        {"negative hex", "-$15", -21},
        {"blanks before hex", " $10", 16},
        {"no digits after $", "$", -1},
        {"no digits after 0x", "0x", -1},
        {"hex digit in decimal", "2a", -1},
        {"letters", "abc", -1},
        {"empty", "", -1},
        {"blanks only", "   ", -1},
        {"sign only", "-", -1},
        {"largest", "2147483647", 2147483647},
        {"one above", "2147483648", -1},
        {"smallest", "-2147483648", INT32_MIN},
        {"one below", "-2147483649", -1},
        {"hex largest", "$7FFFFFFF", 2147483647},
        {"hex beyond 31 bits", "$80000000", -1},
        {"hex smallest", "-$80000000", INT32_MIN},
        {"far too long", "99999999999999999999999", -1},
    };
    // -1 is the fallback passed in, and no case has it as its true value, so -1 always means
    // refused here.
    for (const auto& c : cases) EXPECT_EQ(c.result, StrToIntDef(c.in, -1)) << c.text;
}

TEST(Settings, KeysAndDefaults) {
    // An empty list stands for a file without keys, so these are the bare defaults.
    StringList empty;
    EXPECT_EQ("", SettingFTPHost(empty));
    EXPECT_EQ(21, SettingFTPPort(empty));
    EXPECT_EQ("", SettingFTPDir(empty));
    EXPECT_EQ("", SettingExMask(empty));
    EXPECT_EQ(20000, SettingKeepAlive(empty));

    struct Case {
        const char* text;
        std::vector<std::string> lines;
        // Both numbers are checked in each case, so a line for one key must leave the other at its
        // default.
        int32_t port, keepAlive;
    } cases[] = {
        {"not a number", {"FTPPort=abc", "KeepAlive=soon"}, 21, 20000},
        {"blank behind the digits", {"FTPPort=2121 "}, 21, 20000},
        {"blank before the digits", {"FTPPort= 2121"}, 2121, 20000},
        {"hexadecimal", {"FTPPort=$15"}, 21, 20000},
        {"key ignoring case", {"ftpport=2121", "keepalive=0"}, 2121, 0},
        {"first of two counts", {"FTPPort=2121", "FTPPort=21"}, 2121, 20000},
        {"blank before = is part of the key", {"FTPPort =2121"}, 21, 20000},
    };
    for (const auto& c : cases) {
        // A new list for each case; the first line with a key wins, so lines kept from an earlier
        // case would hide the later ones.
        StringList settings;
        settings.lines() = c.lines;
        EXPECT_EQ(c.port, SettingFTPPort(settings)) << c.text;
        EXPECT_EQ(c.keepAlive, SettingKeepAlive(settings)) << c.text;
    }

    StringList full;
    // The second FTPHost has to be ignored, and the blank after ";" in the mask has to survive,
    // since it belongs to the mask behind it.
    full.lines() = {"FTPHost=ftp.example.com", "FTPPort=21", "FTPDir=/htdocs/", "ExMask=*.bak; *.tmp",
                    "FTPHost=second"};
    EXPECT_EQ("ftp.example.com", SettingFTPHost(full));
    EXPECT_EQ("/htdocs/", SettingFTPDir(full));
    EXPECT_EQ("*.bak; *.tmp", SettingExMask(full));
}

// The table the config command is driven by: every key found by any case,
// every default one its own key takes, integers read as the engine reads them.
TEST(SettingKeys, TableAgreesWithTheEngine) {
    for (const SettingKey& key : kSettingKeys) {
        std::string lower = key.name;
        // tolower is undefined for negative values, which a plain char may hold, hence the detour
        // through unsigned char.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Compares addresses: the result must be this very entry. Two keys that differ in letter
        // case alone would fail here, as the search could give only one of them.
        EXPECT_EQ(FindSettingKey(lower), &key) << key.name;
        // Every default is a value its key takes, but the host's: there is
        // no server without one.
        EXPECT_EQ(key.effective(key.defaultValue),
                  key.name == std::string(kKeyFTPHost) ? std::nullopt
                                                       : std::optional<std::string>(key.defaultValue))
            << key.name;
        // This is the general wording; a key added to the table needs a description of its own in
        // SettingTakes.
        EXPECT_STRNE(SettingTakes(key), "a value of its own form") << key.name;
    }
    // The name isn't trimmed, just as a blank before "=" makes another key in the file.
    EXPECT_EQ(FindSettingKey("FTPHost "), nullptr);
    EXPECT_EQ(FindSettingKey("Foo"), nullptr);

    StringList ini;
    // The default is kept as text in the table and as a number behind the reader. Changing one
    // without the other fails here.
    EXPECT_EQ(FindSettingKey("FTPPort")->defaultValue, std::to_string(SettingFTPPort(ini)));
    EXPECT_EQ(FindSettingKey("KeepAlive")->defaultValue, std::to_string(SettingKeepAlive(ini)));
    // effective gives the text the engine acts on: " 2121" loses its blank and "$15" becomes 1 *
    // 16 + 5 = 21. A mask is free text and keeps its blank.
    const auto port = FindSettingKey("FTPPort")->effective;
    EXPECT_EQ(port(" 2121"), std::optional<std::string>("2121"));
    EXPECT_EQ(port("$15"), std::optional<std::string>("21"));
    EXPECT_EQ(port("2121 "), std::nullopt);
    EXPECT_EQ(FindSettingKey("ExMask")->effective(" *.bak"), std::optional<std::string>(" *.bak"));
}

// The server keys: each reader and the table's reading of the same text
// agree, and what the engine does without the key is the default.
TEST(Settings, ServerKeys) {
    struct Case {
        const char* text;
        std::string value;
        // Only a value that reads as the number 1 switches these on; "2" is a number too, but
        // leaves them off.
        bool on;          // Passive, TLS and DotFiles
        int32_t timeout;  // Timeout
    } cases[] = {
        {"missing", "", false, 120},
        {"one", "1", true, 1},
        {"one with leading blanks and zeros", "  01", true, 1},
        {"one in hexadecimal", "$1", true, 1},
        {"two", "2", false, 2},
        {"a word", "yes", false, 120},
        {"trailing blank", "1 ", false, 120},
        {"zero: a limit is always kept", "0", false, 120},
        {"negative", "-30", false, 120},
        {"seconds", "30", false, 30},
    };
    for (const Case& c : cases) {
        StringList ini;
        // The missing case must have no lines at all; "Passive=" would be a present key with an
        // empty value.
        if (!c.value.empty())
            ini.lines() = {"Passive=" + c.value, "TLS=" + c.value, "Timeout=" + c.value, "DotFiles=" + c.value};
        EXPECT_EQ(SettingPassive(ini), c.on) << c.text;
        EXPECT_EQ(SettingTLS(ini), c.on) << c.text;
        EXPECT_EQ(SettingDotFiles(ini), c.on) << c.text;
        EXPECT_EQ(SettingTimeout(ini), c.timeout) << c.text;
        // A refused text gives nothing, and value_or then puts in the default, off. For "2" the
        // reader says false and the table must come to "0".
        for (const char* key : {kKeyPassive, kKeyTLS, kKeyDotFiles}) {
            const std::optional<std::string> shown = FindSettingKey(key)->effective(c.value);
            EXPECT_EQ(shown.value_or("0"), c.on ? "1" : "0") << c.text << " " << key;
        }
        const std::optional<std::string> seconds = FindSettingKey(kKeyTimeout)->effective(c.value);
        // 0 and negative limits are refused, not taken as "no limit", so both sides come to 120.
        EXPECT_EQ(seconds.value_or(FindSettingKey(kKeyTimeout)->defaultValue),
                  std::to_string(c.timeout))
            << c.text;
    }
    // Connections: one session for anything outside 1 to 16.
    const std::pair<std::string, int32_t> counts[] = {
        {"", 1}, {"4", 4}, {"16", 16}, {"$10", 16}, {"17", 1}, {"0", 1}, {"-4", 1}, {"4 ", 1}, {"two", 1}};
    // A count out of range isn't pulled to the nearest bound: "17" gives 1 and not 16. "$10" is 16
    // and still fits.
    for (const auto& [value, count] : counts) {
        StringList ini;
        if (!value.empty()) ini.lines() = {"Connections=" + value};
        EXPECT_EQ(SettingConnections(ini), count) << value;
        EXPECT_EQ(FindSettingKey(kKeyConnections)->effective(value).value_or("1"), std::to_string(count))
            << value;
    }
    // The reader hands over even a fingerprint that is too short, whereas the rule in the table
    // refuses the same text, as the next test shows.
    StringList pinned;
    pinned.lines() = {"TLSFingerprint=SHA256:AB"};
    EXPECT_EQ(SettingTLSFingerprint(pinned), "SHA256:AB");  // judged when the session is built
}

// What each key takes, by the one rule that the readers, kelvra-cli init
// and config share: a text the rule refuses is read as the default.
TEST(SettingKeys, TheReadersTakeWhatTheRuleTakes) {
    // A SHA-256 digest has 32 bytes. That makes 64 hex digits for the certificate, and 43 base64
    // characters without padding for the host key.
    const std::string fp = "SHA256:" + std::string(64, 'a');
    // 43 characters carry 258 bits, two more than the digest, and those two must be 0. The closing
    // "g" has the value 32 and fits; "B" has the value 1, sets the lowest bit and is refused. The
    // prefix takes 7 characters, so substr(0, 49) keeps 42 of the 43.
    const std::string hk = "SHA256:n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg";
    struct Case {
        const char* key;
        std::string text;
        // The accepted form may differ from the text: "sftp" is taken as "SFTP" and "$15" as "21".
        // A fingerprint keeps the spelling it was typed in, prefix and padding included.
        std::optional<std::string> taken;  // nothing: refused
    } cases[] = {
        {kKeyFTPHost, "ftp.example.com", "ftp.example.com"},
        {kKeyFTPHost, "", std::nullopt},
        {kKeyFTPPort, "65535", "65535"},
        {kKeyFTPPort, " 2121", "2121"},
        {kKeyFTPPort, "$15", "21"},
        {kKeyFTPPort, "99999", std::nullopt},
        {kKeyFTPPort, "0", std::nullopt},
        {kKeyFTPPort, "-21", std::nullopt},
        {kKeyKeepAlive, "0", "0"},
        {kKeyKeepAlive, "2147483647", "2147483647"},
        {kKeyKeepAlive, "-1", std::nullopt},
        {kKeyPassive, "1", "1"},
        {kKeyPassive, "0", "0"},
        {kKeyPassive, "yes", std::nullopt},
        {kKeyPassive, "2", std::nullopt},
        {kKeyTLS, "-1", std::nullopt},
        {kKeyTimeout, "0", std::nullopt},
        {kKeyTimeout, "1", "1"},
        {kKeyConnections, "16", "16"},
        {kKeyConnections, "17", std::nullopt},
        {kKeyRetries, "0", "0"},
        {kKeyRetries, "100", "100"},
        {kKeyRetries, "101", std::nullopt},
        {kKeyRetries, "-1", std::nullopt},
        {kKeyTLSFingerprint, fp, fp},
        {kKeyTLSFingerprint, "", ""},
        {kKeyTLSFingerprint, "SHA256:AB", std::nullopt},
        {kKeyExMask, " *.bak,x", " *.bak,x"},
        {kKeyProtocol, "sftp", "SFTP"},
        {kKeyProtocol, "FTP", "FTP"},
        {kKeyProtocol, "FTPS", std::nullopt},
        {kKeyHostKeyFingerprint, hk, hk},
        {kKeyHostKeyFingerprint, "sha256:" + hk.substr(7) + "=", "sha256:" + hk.substr(7) + "="},
        {kKeyHostKeyFingerprint, "SHA256:" + hk.substr(8), std::nullopt},           // 42 characters
        {kKeyHostKeyFingerprint, hk.substr(0, 49) + "*", std::nullopt},             // not base64
        {kKeyHostKeyFingerprint, hk.substr(0, 49) + "B", std::nullopt},             // bits past the 32 bytes
        {kKeyHostKeyFingerprint, hk.substr(7), std::nullopt},                       // no prefix
    };
    for (const Case& c : cases) {
        // The pointer is used unchecked, so a case must name a key of the table.
        const SettingKey& key = *FindSettingKey(c.key);
        const std::string what = std::string(c.key) + "=" + c.text;
        EXPECT_EQ(key.effective(c.text), c.taken) << what;
        StringList ini;
        ini.lines() = {what};
        // The same text again, this time from a list: what effective refuses must come out as the
        // key's default.
        EXPECT_EQ(SettingValue(ini, key), c.taken.value_or(key.defaultValue)) << what;
    }
    // The typed readers go by the same rule.
    StringList ini;
    // One refused text for each reader: out of range, negative, a word, or no number. The defaults
    // expected below differ from what was typed.
    ini.lines() = {"FTPPort=99999", "KeepAlive=-1", "Passive=yes", "Timeout=0", "Connections=17", "Retries=x"};
    EXPECT_EQ(SettingFTPPort(ini), 21);
    EXPECT_EQ(SettingKeepAlive(ini), 20000);
    EXPECT_FALSE(SettingPassive(ini));
    EXPECT_EQ(SettingTimeout(ini), 120);
    EXPECT_EQ(SettingConnections(ini), 1);
    EXPECT_EQ(SettingRetries(ini), 3);
    // Base64 tells letter case apart: only the prefix is read in any case.
    EXPECT_EQ(NormalHostKeyFingerprint("sha256:" + hk.substr(7) + "="), hk);
}

// With Protocol=SFTP the port's default is SSH's, and FTP's data and
// certificate keys are refused by name.
TEST(Settings, SftpDefaultsAndRefusals) {
    StringList ini;
    ini.lines() = {"Protocol=SFTP"};
    EXPECT_TRUE(SettingSFTP(ini));
    // No FTPPort line is present, so the protocol decides: 22 here, 21 in the FTP list further
    // down.
    EXPECT_EQ(SettingFTPPort(ini), 22);
    EXPECT_EQ(SettingsRefusedBySFTP(ini), "");
    // An FTP key that is present but switched off does no harm, so the result stays empty; TLS=1
    // asks for something SFTP hasn't got.
    ini.lines().push_back("Passive=0");
    EXPECT_EQ(SettingsRefusedBySFTP(ini), "");
    ini.lines().push_back("TLS=1");
    EXPECT_EQ(SettingsRefusedBySFTP(ini),
              "TLS is an FTP setting, and this working copy talks SFTP (Protocol=SFTP), which has no "
              "data connections and no certificates: take it out with kelvra-cli config WC --unset TLS");
    StringList ftp;
    // "FTPS" is refused like any unknown protocol and the default, FTP, applies. TLS=1 is then a
    // fitting setting and the port is 21.
    ftp.lines() = {"Protocol=FTPS", "TLS=1"};  // not a protocol: FTP, as always
    EXPECT_FALSE(SettingSFTP(ftp));
    EXPECT_EQ(SettingFTPPort(ftp), 21);
    EXPECT_EQ(SettingsRefusedBySFTP(ftp), "");
}

}  // namespace

// libFuzzer target for ftp.ini: any bytes as the file a user edited. Every
// key's reader never crashes and keeps its promise (a time limit of at
// least a second, 1 to 16 sessions, a switch only for the whole number 1),
// the table kelvra-cli config shows agrees with what the engine reads, and
// each key reads from the whole file what it reads from that key's first
// line alone: the other lines, a line doubled and a torn last line of
// another key change nothing. Traps on the first broken promise.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "text/Settings.h"
#include "text/StrSearch.h"
#include "text/StringList.h"
#include "ftp/Channel.h"

namespace {

using kelvra::StringList;

using kelvra::fuzz::Check;

// What the engine takes from the file, one text per key.
struct Taken {
    std::string host, dir, mask, fingerprint, normalFingerprint;
    int32_t port, keepAlive, timeout, connections;
    bool passive, tls;
    friend bool operator==(const Taken&, const Taken&) = default;
};

Taken Take(const StringList& ini) {
    Taken t;
    t.host = kelvra::SettingFTPHost(ini);
    t.port = kelvra::SettingFTPPort(ini);
    t.dir = kelvra::SettingFTPDir(ini);
    t.mask = kelvra::SettingExMask(ini);
    t.keepAlive = kelvra::SettingKeepAlive(ini);
    t.passive = kelvra::SettingPassive(ini);
    t.tls = kelvra::SettingTLS(ini);
    t.fingerprint = kelvra::SettingTLSFingerprint(ini);
    t.normalFingerprint = kelvra::NormalFingerprint(t.fingerprint);
    t.timeout = kelvra::SettingTimeout(ini);
    t.connections = kelvra::SettingConnections(ini);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StringList ini;
    ini.SetText(std::string_view(reinterpret_cast<const char*>(data), size));
    const Taken whole = Take(ini);

    Check(whole.timeout >= 1, "a time limit of at least one second");
    Check(whole.connections >= 1 && whole.connections <= kelvra::kMaxConnections, "1 to 16 sessions");
    Check(whole.normalFingerprint.empty() || whole.normalFingerprint.size() == 64, "64 digits or none");
    // The mask list's readers take any text.
    (void)kelvra::SuspiciousMasks(whole.mask);
    (void)kelvra::MaskMatcher(whole.mask).Matches("/a/b.txt");

    // config shows, for every key, what the engine works with.
    const auto shown = [&](const char* key) {
        const kelvra::SettingKey* k = kelvra::FindSettingKey(key);
        Check(k != nullptr, "every key is in the table");
        const int i = ini.IndexOfName(key);
        std::optional<std::string> v = i >= 0 ? k->effective(StringList::ValueOf(ini[i])) : std::nullopt;
        return v ? *v : std::string(k->defaultValue);
    };
    Check(shown(kelvra::kKeyFTPHost) == whole.host, "config's FTPHost");
    Check(shown(kelvra::kKeyFTPPort) == std::to_string(whole.port), "config's FTPPort");
    Check(shown(kelvra::kKeyFTPDir) == whole.dir, "config's FTPDir");
    Check(shown(kelvra::kKeyExMask) == whole.mask, "config's ExMask");
    Check(shown(kelvra::kKeyKeepAlive) == std::to_string(whole.keepAlive), "config's KeepAlive");
    Check(shown(kelvra::kKeyPassive) == (whole.passive ? "1" : "0"), "config's Passive");
    Check(shown(kelvra::kKeyTLS) == (whole.tls ? "1" : "0"), "config's TLS");
    Check(shown(kelvra::kKeyTLSFingerprint) == whole.fingerprint, "config's TLSFingerprint");
    Check(shown(kelvra::kKeyTimeout) == std::to_string(whole.timeout), "config's Timeout");
    Check(shown(kelvra::kKeyConnections) == std::to_string(whole.connections), "config's Connections");

    // Each key's first line alone gives what the whole file gives.
    StringList firsts;
    for (const kelvra::SettingKey& k : kelvra::kSettingKeys)
        if (const int i = ini.IndexOfName(k.name); i >= 0) firsts.Add(ini[i]);
    Check(Take(firsts) == whole, "each key's first line alone");

    // Every line doubled, and the last line again torn anywhere behind
    // them: the same (no key is a prefix of another followed by "=").
    StringList doubled;
    for (const std::string& line : ini.lines()) {
        doubled.Add(line);
        doubled.Add(line);
    }
    if (!ini.Empty()) {
        const std::string& last = ini.lines().back();
        doubled.Add(last.substr(0, size % (last.size() + 1)));
    }
    Check(Take(doubled) == whole, "lines doubled, a line torn");
    return 0;
}

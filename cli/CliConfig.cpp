// kelvra-cli config: the settings of a working copy's ftp.ini as the
// settings table knows them, shown, set and removed. Every key of the table
// is handled the same way, so a key added there needs nothing here.
#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Cli.h"
#include "sync/WorkingCopy.h"
#include "text/Errors.h"
#include "text/Settings.h"
#include "text/StringList.h"
#include "text/TextCase.h"

namespace kelvra {

namespace {

// The effective value of key and where it comes from.
struct Effective {
    std::string value;
    std::string source;
};

Effective EffectiveValue(const StringList& settings, const SettingKey& key) {
    const int index = settings.IndexOfName(key.name);
    const std::string fallback = SettingDefault(settings, key);
    if (index < 0) {
        if (!key.effective(fallback)) return {fallback, "missing, needed to connect"};
        return {fallback, "default"};
    }
    const std::string fileValue = settings.ValueFromIndex(index);
    if (std::optional<std::string> v = key.effective(fileValue)) return {*v, "file"};
    if (key.refusedWhenInvalid)
        return {fileValue, std::string("file; not ") + SettingTakes(key) + ": connecting is refused"};
    return {fallback, "default; the file's \"" + fileValue + "\" is not used"};
}

// The line the engine reads for its key: the first of that name, for a key
// of the table.
bool IsUsedLine(const StringList& settings, int index) {
    const std::string_view name = StringList::NameOf(settings.lines()[static_cast<size_t>(index)]);
    const SettingKey* key = FindSettingKey(name);
    return key && settings.IndexOfName(key->name) == index;
}

void Show(const StringList& settings, CliStreams& io) {
    for (const SettingKey& key : kSettingKeys) {
        const Effective e = EffectiveValue(settings, key);
        io.out << key.name << "=" << PrintableText(e.value) << "  (" << PrintableText(e.source)
               << ")\n";
    }
    for (int i = 0; i < settings.Count(); ++i) {
        const std::string& line = settings.lines()[static_cast<size_t>(i)];
        if (line.empty() || IsUsedLine(settings, i)) continue;
        io.out << PrintableText(line) << "  (kept, unused)\n";
    }
}

const SettingKey& KnownKey(const std::string& name) {
    const SettingKey* key = FindSettingKey(name);
    if (!key)
        throw UsageError("\"" + name +
                         "\" is no setting of this version (kelvra-cli config LOCALROOT lists them)");
    return *key;
}

// Whether a first argument of config is its LOCALROOT rather than a KEY.
bool NamesAFolder(const std::string& arg) {
    if (arg.find('/') != std::string::npos || arg == "." || arg == "..") return true;
    struct stat st {};
    return stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// config LOCALROOT [KEY [VALUE]] | config LOCALROOT --unset KEY
int CmdConfig(const CliArgs& typed, CliStreams& io) {
    // LOCALROOT may be left out: "config KEY VALUE" inside a working copy.
    // A first argument that can't be a key is the root (a key holds no "/"
    // and names no folder here); with three, the first always is.
    CliArgs args = typed;
    if (args.positional.empty() || (args.positional.size() < 3 && !NamesAFolder(args.positional[0])))
        args.positional.insert(args.positional.begin(), "");
    if (args.positional.size() > 3)
        throw UsageError("usage: kelvra-cli config [LOCALROOT] [KEY [VALUE]] [--unset KEY]");
    WorkingCopy wc = OpenWorkingCopy(args.positional[0]);
    // A change of ftp.ini waits for no run, and none reads it half written:
    // it is made under the lock, from the file as it stands then.
    WorkingCopyLock lock;
    if (args.Has("unset") || args.positional.size() > 2) {
        lock = LockWorkingCopy(wc);
        wc = WorkingCopy::Open(wc.localRoot);
    }
    StringList& settings = wc.settings;
    const std::string iniFile = wc.MetaFile(kFileFtpIni);

    if (args.Has("unset")) {
        if (args.positional.size() > 1) throw UsageError("--unset KEY takes no KEY or VALUE besides");
        // Every line of the key goes, so that the default applies and not a
        // second line that the first had hidden. The lines of a key this
        // version doesn't know may be removed too.
        const std::string name = args.Get("unset");
        const SettingKey* key = FindSettingKey(name);
        if (key && !key->effective(key->defaultValue))
            throw UsageError(std::string(key->name) + " can't be unset: it has no default; set it to " +
                             SettingTakes(*key));
        if (!key && settings.IndexOfName(name) < 0)
            throw KelvraError("\"" + name + "\" is no setting of this version and " + kFileFtpIni +
                              " has no line of it (kelvra-cli config LOCALROOT lists them)");
        bool removed = false;
        for (int i; (i = settings.IndexOfName(name)) >= 0;) {
            settings.lines().erase(settings.lines().begin() + i);
            removed = true;
        }
        if (removed) settings.SaveToFile(iniFile);
        return 0;
    }

    if (args.positional.size() == 1) {
        Show(settings, io);
        return 0;
    }

    const std::string& name = args.positional[1];
    if (args.positional.size() == 2) {
        // A kept line of an unknown key shows its value too.
        if (!FindSettingKey(name) && settings.IndexOfName(name) >= 0) {
            io.out << PrintableText(settings.Value(name)) << "\n";
            return 0;
        }
        io.out << PrintableText(EffectiveValue(settings, KnownKey(name)).value) << "\n";
        return 0;
    }

    // Strict: a value the engine would not use would only look set, and a
    // line break would end the line early and add one of its own. An empty
    // value removes the line, so that the default applies: refused where
    // there is no default to work with.
    const SettingKey& key = KnownKey(name);
    const std::string& value = args.positional[2];
    if (value.find_first_of("\r\n") != std::string::npos)
        throw UsageError("a value of ftp.ini can't hold a line break");
    if (!key.effective(value) && (!value.empty() || !key.effective(key.defaultValue)))
        throw UsageError("\"" + value + "\" is not a value " + key.name + " can take: " + SettingTakes(key));
    if (std::string_view(key.name) == kKeyExMask) WarnOfMasks(io, value);
    settings.SetValue(key.name, value);
    settings.SaveToFile(iniFile);
    return 0;
}

}  // namespace kelvra

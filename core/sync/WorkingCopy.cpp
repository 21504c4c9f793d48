#include "sync/WorkingCopy.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "text/Errors.h"
#include "text/Files.h"
#include "sync/RyDirsApps.h"
#include "text/Settings.h"

namespace kelvra {

// This is the counterpart of the long form of the dialog's text: Linux has no short
// names and no case folding, so the names as written are the names as
// stored. Symbolic links are kept as written, not resolved: the path the
// user chose stays the one in ftp.ini's folder, the shortcut and the
// launcher, and ".." is taken textually, as a shell's "cd" does.
std::string NormaliseRoot(const std::string& root) {
    const std::string absolute = root[0] == '/' ? root : CurrentFolder() + "/" + root;
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos <= absolute.size()) {
        size_t end = absolute.find('/', pos);
        if (end == std::string::npos) end = absolute.size();
        const std::string name = absolute.substr(pos, end - pos);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        pos = end + 1;
    }
    std::string out = "/";
    for (const std::string& name : names) out += name + "/";
    return out;
}

std::string WorkingCopy::FtpDir() const { return SettingFTPDir(settings); }

std::string WorkingCopy::ExMask() const { return SettingExMask(settings); }

LocalWalkRule WorkingCopy::LocalRule() const { return LocalWalkRule(ExMask(), SettingDotFiles(settings)); }

RemoteWalkRule WorkingCopy::RemoteRule() const { return RemoteWalkRule(ExMask()); }

WorkingCopy WorkingCopy::Open(const std::string& root) {
    if (root.empty()) throw UsageError("The local root is empty");
    WorkingCopy wc;
    wc.localRoot = root.back() == '/' ? root : root + "/";
    wc.metaDir = wc.localRoot + kMetaDirName + "/";
    wc.settings.LoadFromFile(wc.MetaFile(kFileFtpIni));
    return wc;
}

StringList CheckoutSettings(const CheckoutNewFields& fields) {
    StringList ini;
    ini.SetValue(kKeyFTPHost, fields.ftpHost);
    ini.SetValue(kKeyFTPPort, fields.ftpPort);
    ini.SetValue(kKeyFTPDir, fields.ftpDir);
    ini.SetValue(kKeyExMask, fields.exclusionMask);
    if (fields.passive) ini.SetValue(kKeyPassive, "1");
    if (fields.tls) ini.SetValue(kKeyTLS, "1");
    if (!fields.tlsFingerprint.empty()) ini.SetValue(kKeyTLSFingerprint, fields.tlsFingerprint);
    if (!fields.timeout.empty()) ini.SetValue(kKeyTimeout, fields.timeout);
    if (!fields.connections.empty()) ini.SetValue(kKeyConnections, fields.connections);
    if (fields.dotFiles) ini.SetValue(kKeyDotFiles, "1");
    return ini;
}

std::string CreateCheckout(const CheckoutNewFields& fields, const std::string& program) {
    if (fields.localRoot.empty()) throw UsageError("The local root is empty");
    const std::string root = NormaliseRoot(fields.localRoot);
    // A root that doesn't exist yet is created first, so that the working
    // copy lands where the user asked (the long form alone would cut the
    // missing names off).
    ForceDirs(root);

    const StringList ini = CheckoutSettings(fields);
    const std::string metaDir = root + kMetaDirName;
    ForceDirs(metaDir);
    ini.SaveToFile(metaDir + "/" + kFileFtpIni);

    if (fields.createShortcut) {
        // The root as the program takes it back as its argument: without its
        // closing "/", but for the file-system root itself.
        const std::string argument = root.size() > 1 ? root.substr(0, root.size() - 1) : root;
        std::string quoted = "\"";
        for (char c : argument) {
            if (c == '"') quoted += '"';
            quoted += c;
        }
        quoted += '"';
        CreateShortcut(metaDir + "/" + kFileShortcut, program, quoted, "");
        CreateDesktopLauncher(metaDir + "/" + kFileLauncher, program, argument,
                              "Kelvra - " + argument);
    }
    return root;
}

}  // namespace kelvra

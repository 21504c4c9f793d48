/*
 * Builds a configured FTP session from stored settings and a login, and supplies composite
 * operations made from simpler ones. OpenRemote hands back the session as a Remote, and the
 * composites run their steps strictly in order on it, so a folder change comes before its listing.
 * An exception from a step ends the sequence, except a refused rename.
 */
#include "ftp/Remote.h"

#include "text/Errors.h"
#include "text/Settings.h"
#include "ftp/Channel.h"
#include "ftp/FtpSession.h"

namespace kelvra {

void Remote::ListFolderInto(const std::string& folder, const DataSink& sink) {
    ChangeDir(folder);
    ListInto(sink);
}

void Remote::RenameAndStore(const std::string& from, const std::string& to, RenameOutcome& renamed,
                            const std::string& localPath, const std::string& remotePath,
                            const ProgressFn& progress) {
    // Only an FtpError is absorbed, so the upload runs even after a refused rename. Any other
    // exception leaves answered false and nothing is stored.
    try {
        Rename(from, to);
    } catch (const FtpError& e) {
        renamed.refused = e;
    }
    // Set before Store, so that a caller catching an upload failure can still tell how the rename
    // ended.
    renamed.answered = true;
    Store(localPath, remotePath, progress);
}

// Nothing is looked up, so true here is no proof that the file exists.
bool Remote::HasFile(const std::string&) { return true; }

std::string Remote::List() {
    std::string text;
    ListInto([&](const char* p, size_t n) { text.append(p, n); });
    return text;
}

std::unique_ptr<Remote> OpenRemote(const StringList& settings, const RemoteLogin& login,
                                   TraceFn trace) {
    auto session = std::make_unique<FtpSession>();
    session->SetHost(SettingFTPHost(settings));
    session->SetPort(SettingFTPPort(settings));
    session->SetUser(login.user);
    session->SetPassword(login.password);
    session->SetPassive(SettingPassive(settings));
    session->SetTimeout(SettingTimeout(settings));
    const std::string pinned = SettingTLSFingerprint(settings);
    std::string fingerprint;
    // Strict: a fingerprint that can't be read must not quietly fall back to
    // the trust store, nor be taken for a different certificate.
    if (!pinned.empty()) {
        fingerprint = NormalFingerprint(pinned);
        if (fingerprint.empty())
            throw UsageError(std::string(kKeyTLSFingerprint) + " \"" + pinned +
                             "\" is not SHA256: followed by 64 hexadecimal digits");
    }
    session->SetTls(SettingTLS(settings), fingerprint);
    session->SetTransferType(TransferType::Ascii);
    if (trace) session->SetTrace(std::move(trace));
    return session;
}

}  // namespace kelvra

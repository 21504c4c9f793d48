#include "remote/OpenRemote.h"

#include "text/Errors.h"
#include "text/Settings.h"
#include "ftp/FtpSession.h"
#include "sftp/SftpSession.h"

namespace kelvra {

namespace {

// Strict: a pin that can't be read must not quietly fall back to
// known_hosts, nor be taken for a different key; and FTP's data and
// certificate settings are refused rather than ignored.
std::unique_ptr<Remote> OpenSftp(const StringList& settings, const RemoteLogin& login, TraceFn trace) {
    if (std::string refused = SettingsRefusedBySFTP(settings); !refused.empty()) throw UsageError(refused);
    const std::string pinned = SettingHostKeyFingerprint(settings);
    const SettingKey& pin = *FindSettingKey(kKeyHostKeyFingerprint);
    if (!pin.effective(pinned))
        throw UsageError(std::string(kKeyHostKeyFingerprint) + " \"" + pinned + "\" is not " +
                         SettingTakes(pin));
    auto session = std::make_unique<SftpSession>();
    session->SetHost(SettingFTPHost(settings));
    session->SetPort(SettingFTPPort(settings));
    session->SetUser(login.user);
    session->SetPassword(login.password);
    session->SetKeyFile(SettingKeyFile(settings));
    session->SetHostKeyPin(NormalHostKeyFingerprint(pinned));
    session->SetTimeout(SettingTimeout(settings));
    // The connections the user allows: a large download may use them for
    // one file (without the key, one).
    session->SetStreams(SettingConnections(settings));
    if (trace) session->SetTrace(std::move(trace));
    return session;
}

}  // namespace

std::unique_ptr<Remote> OpenRemote(const StringList& settings, const RemoteLogin& login,
                                   TraceFn trace) {
    if (SettingSFTP(settings)) return OpenSftp(settings, login, std::move(trace));
    auto session = std::make_unique<FtpSession>();
    session->SetHost(SettingFTPHost(settings));
    session->SetPort(SettingFTPPort(settings));
    session->SetUser(login.user);
    session->SetPassword(login.password);
    session->SetPassive(SettingPassive(settings));
    session->SetMlsd(SettingMLSD(settings));
    session->SetListOverControl(SettingListOverControl(settings));
    session->SetTimeout(SettingTimeout(settings));
    const std::string pinned = SettingTLSFingerprint(settings);
    // Strict: a fingerprint that can't be read must not quietly fall back to
    // the trust store, nor be taken for a different certificate.
    const SettingKey& pin = *FindSettingKey(kKeyTLSFingerprint);
    if (!pin.effective(pinned))
        throw UsageError(std::string(kKeyTLSFingerprint) + " \"" + pinned + "\" is not " +
                         SettingTakes(pin));
    session->SetTls(SettingTLS(settings), NormalFingerprint(pinned));
    session->SetTransferType(TransferType::Ascii);
    if (trace) session->SetTrace(std::move(trace));
    return session;
}

}  // namespace kelvra

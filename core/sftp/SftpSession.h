// SftpSession: the Remote over SFTP (libssh 0.10): one SSH connection with
// one SFTP channel, the host key verified before any authentication.
// One thread drives a session; Abort() alone may come from another (it shuts
// the socket down, the further connections of a large download's too, whose
// threads end before the download returns). Failures throw the neutral kinds: SftpError (a
// RemoteRefused with the server's status text), NetError (a connection
// lost, never made, aborted, an unknown or changed host key, or a limit
// passed; ConnectionLost for libssh's lost session of one that stood),
// FileError for a local file, InputError for a path it won't send.
//
// Texts a user may see:
//   "Cannot connect to HOST:PORT: REASON"
//   "The host key of HOST:PORT is not known: ..." / "... has changed: ..."
//     each naming the key's type and SHA256 fingerprint and the command
//     that pins it (kelvra-cli config WC HostKeyFingerprint SHA256:...)
//   "The server refused the login of USER: ..." (what was tried, what next)
//   "No answer from the server within N seconds"
#pragma once

#include <memory>
#include <string>

#include "remote/Remote.h"

namespace kelvra {

// A refusal in SFTP terms: status() is the SSH_FX_ code of the server's
// status reply (2 no such file, 3 permission denied, 4 failure, 8 op
// unsupported). No such file reads as NotFound, op unsupported as
// Unsupported, the rest as Refused.
class SftpError : public RemoteRefused {
public:
    SftpError(const std::string& text, int status, std::string request);
    int status() const { return status_; }

private:
    int status_;
};

class SftpSession final : public Remote {
public:
    SftpSession();
    ~SftpSession() override;
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    void SetHost(const std::string& host);
    void SetPort(int port);
    void SetUser(const std::string& user);
    // The password, or the passphrase of the key file; held in memory only.
    void SetPassword(const std::string& password);
    // A private key file to log in with; "" for none.
    void SetKeyFile(const std::string& path);
    // "SHA256:BASE64": accept exactly this host key instead of known_hosts.
    void SetHostKeyPin(const std::string& fingerprint);
    // Where the known hosts are read (never written); by default
    // $HOME/.ssh/known_hosts.
    void SetKnownHostsFile(const std::string& path);
    void SetTimeout(int seconds);
    // How many SSH connections one download of 64 MiB or more may use at
    // once (1, the default: this one alone; at most 16): the further ones
    // log in as this one and read parts of the file of their own.
    void SetStreams(int connections);
    void SetTrace(TraceFn trace);

    void Connect() override;
    bool Connected() const override;
    void Disconnect() noexcept override;
    void Abort() noexcept override;
    void SetLoginAgain(bool on) override;
    bool Aborted() const noexcept override;
    void TraceNote(const std::string& text) override;

    void KeepAlive() override;
    // realpath of "." (SSH_FXP_REALPATH), once; a reply that is no absolute
    // path throws RemoteRefused naming it and what to write instead.
    std::string LoginFolder() override;

    std::vector<RemoteEntry> ListFolder(const std::string& folder) override;
    std::optional<std::vector<RemoteEntry>> ListFolderIfThere(const std::string& folder) override;
    LinkTarget LinkLeadsTo(const std::string& path) override;
    bool PathFits(const std::string& path) const override;
    bool CantRename(const RemoteRefused& refused, const std::string& temp) override;
    bool RefusedAtTarget(const RemoteRefused& refused) const override;

    // SFTP moves bytes unchanged (Remote's transfer type serves) and has no
    // current folder (every request names its whole path): ChangeDir only
    // checks that a folder stands there, RemoteRefused "not a folder" if not.
    void ChangeDir(const std::string& folder) override;
    void Retrieve(const std::string& remotePath, const std::string& localPath,
                  const ProgressFn& progress = {}) override;
    void Store(const std::string& localPath, const std::string& remotePath,
               const ProgressFn& progress = {}) override;
    void RenameAndStore(const std::string& from, const std::string& to, RenameOutcome& renamed,
                        const std::string& localPath, const std::string& remotePath,
                        const ProgressFn& progress = {}) override;
    void MakeDir(const std::string& folder) override;
    void DeleteFile(const std::string& path) override;
    void RemoveDir(const std::string& folder) override;
    void Rename(const std::string& from, const std::string& to) override;
    std::optional<bool> HasFile(const std::string& path) override;
    bool StoresInPlace() const override;
    void StoreInPlace() override;

    struct Impl;

private:
    // Store, with a rename sent in the same flight when renameAhead is set.
    void StoreFile(const std::string& localPath, const std::string& remotePath, const ProgressFn& progress,
                   const void* renameAhead);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra

/*
 * Passes the session's public calls on to one Impl, which holds the settings, the waiter and the
 * control connection. Setters leave values there for later operations; calls that talk to the
 * server run inside Impl::Guarded, send their commands and judge the reply codes. Replies are
 * matched to commands by order alone, so a path that sends two commands must also read two
 * replies. Downloads go through a temporary file that is committed last, uploads through a
 * descriptor checked before anything is sent, and a rename can travel ahead of an upload.
 */
#include "ftp/FtpSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ftp/DiskRoom.h"
#include "ftp/FtpSessionImpl.h"

namespace kelvra {

FtpSession::FtpSession() : impl_(std::make_unique<Impl>()) {}
FtpSession::~FtpSession() { Disconnect(); }

void FtpSession::SetHost(const std::string& host) { impl_->host = host; }
void FtpSession::SetPort(int port) { impl_->port = port; }
void FtpSession::SetUser(const std::string& user) { impl_->user = user; }
void FtpSession::SetPassword(const std::string& password) { impl_->password = password; }
void FtpSession::SetTrace(TraceFn trace) { impl_->trace = std::move(trace); }
void FtpSession::SetPassive(bool passive) { impl_->passive = passive; }
void FtpSession::SetMlsd(bool on) { impl_->useMlsd = on; }
void FtpSession::SetListOverControl(bool on) { impl_->useStat = on; }
void FtpSession::SetTls(bool tls, const std::string& fingerprint) {
    impl_->useTls = tls;
    impl_->fingerprint = fingerprint;
}
void FtpSession::SetTimeout(int seconds) { impl_->waiter.SetLimitSeconds(seconds); }
void FtpSession::SetBrokenTransferGrace(int milliseconds) { impl_->graceMs = milliseconds; }
void FtpSession::SetDiskFigures(DiskFiguresFn figures) { impl_->diskFigures = std::move(figures); }

// Clears what the last connection left before logging in: its lost mark, its folder, and a waiter
// that an earlier Abort may have woken. With the old folder kept, a later new login could return
// to a folder this connection never entered.
void FtpSession::Connect() {
    Impl& s = *impl_;
    s.lost = false;
    s.currentDir.clear();
    s.waiter.Rearm();
    s.ConnectAndLogin();
}

bool FtpSession::Connected() const { return impl_->connected.load(); }

// The lost mark is cleared after the close, so a connection ended on purpose is not taken for one
// that broke.
void FtpSession::Disconnect() noexcept {
    impl_->CloseControl(false);
    impl_->lost = false;
}

// Touches the waiter alone, because another thread may call this while the driving thread is using
// the rest of Impl.
void FtpSession::Abort() noexcept { impl_->waiter.Wake(); }

bool FtpSession::Aborted() const noexcept { return impl_->waiter.Woken(); }

void FtpSession::SetLoginAgain(bool on) { impl_->loginAgain = on; }

void FtpSession::TraceNote(const std::string& text) { impl_->Trace(TraceDirection::Note, text); }

void FtpSession::SetTransferType(TransferType type) {
    Impl& s = *impl_;
    if (type == s.type) return;
    // Without a connection the type is only noted; the login sends TYPE for it.
    if (!s.connected.load()) {
        s.type = type;
        return;
    }
    s.Guarded([&] {
        const std::string t = type == TransferType::Binary ? "I" : "A";
        s.Command("TYPE", &t, {200});
        // Set only once the 200 is in: a refused TYPE throws above, and the session goes on with
        // the type the server still uses.
        s.type = type;
    });
}

TransferType FtpSession::GetTransferType() const { return impl_->type; }

void FtpSession::KeepAlive() {
    impl_->Guarded([&] { impl_->Command("PWD", nullptr, {257}); });
}

std::string FtpSession::LoginFolder() {
    return impl_->Guarded([&] {
        // The answer is remembered. PWD names the folder the session is in at that moment, so a
        // first call made after a ChangeDir would get that folder instead.
        if (!impl_->loginFolder.empty()) return impl_->loginFolder;
        impl_->Send("PWD", nullptr);
        const FtpReply reply = impl_->control.ReadReply();
        // A reply other than 257 is handled like a 257 that names no absolute folder: both end in
        // the error below.
        const std::string folder = reply.code == 257 ? FolderOfPwdReply(reply) : std::string();
        if (folder.empty())
            throw FtpError("The server's reply to PWD, \"" + (reply.lines.empty() ? "" : reply.lines[0]) +
                               "\", names no absolute folder to start from; write the remote folder "
                               "as an absolute path: kelvra-cli config WC FTPDir /path",
                           reply.code, "PWD");
        impl_->loginFolder = folder;
        return folder;
    });
}

void FtpSession::ChangeDir(const std::string& folder) {
    impl_->Guarded([&] {
        impl_->Command("CWD", &folder, {200, 250});
        // Noted only after the server accepted the CWD, since a new login goes back to this
        // folder; a refused CWD keeps the former one.
        impl_->currentDir = folder;
    });
}

void FtpSession::MakeDir(const std::string& folder) {
    impl_->Guarded([&] { impl_->Command("MKD", &folder, {257}); });
}

// Returns a refusal instead of throwing it, so the caller decides what it means; a broken
// connection still throws. Without pipelining, RNTO is sent only after a 350, so a refused RNFR
// leaves no second reply to read.
std::optional<FtpError> FtpSession::Impl::Rename(const std::string& from, const std::string& to) {
    if (pipelining) {
        SendAll({{"RNFR", &from}, {"RNTO", &to}});
        return RenameReplies(from, to);
    }
    Send("RNFR", &from);
    FtpReply reply = control.ReadReply();
    if (reply.code != 350) return FtpError(reply.Text(), reply.code, FtpControl::Named("RNFR", &from));
    Send("RNTO", &to);
    reply = control.ReadReply();
    if (reply.code != 250) return FtpError(reply.Text(), reply.code, FtpControl::Named("RNTO", &to));
    return std::nullopt;
}

// Expects RNFR and RNTO to be sent already and their replies to be the next two on the connection.
std::optional<FtpError> FtpSession::Impl::RenameReplies(const std::string& from, const std::string& to) {
    FtpReply reply = control.ReadReply();
    if (reply.code != 350) {
        // RNTO went out regardless, so its reply must be taken off too. With RNFR answered 550 and
        // RNTO 503, an unread 503 would pass for the answer to the next command.
        control.ReadReply();
        return FtpError(reply.Text(), reply.code, FtpControl::Named("RNFR", &from));
    }
    reply = control.ReadReply();
    if (reply.code != 250) return FtpError(reply.Text(), reply.code, FtpControl::Named("RNTO", &to));
    return std::nullopt;
}

void FtpSession::Rename(const std::string& from, const std::string& to) {
    Impl& s = *impl_;
    s.Guarded([&] {
        if (std::optional<FtpError> refused = s.Rename(from, to)) throw *refused;
    });
}

std::optional<bool> FtpSession::HasFile(const std::string& path) {
    Impl& s = *impl_;
    return s.Guarded([&]() -> std::optional<bool> {
        // Sent without Command's list of accepted codes, as a refusal is an answer here: 550 gives
        // false, while a 502 gives no value, which callers must not read as "missing".
        s.Send("MDTM", &path);
        const int code = s.control.ReadReply().code;
        if (code == 213) return true;
        if (code == 550) return false;
        return std::nullopt;
    });
}

bool FtpSession::StoresInPlace() const { return impl_->storeInPlace; }
void FtpSession::StoreInPlace() { impl_->storeInPlace = true; }

void FtpSession::RenameAndStore(const std::string& from, const std::string& to, RenameOutcome& renamed,
                                const std::string& localPath, const std::string& remotePath,
                                const ProgressFn& progress) {
    Impl& s = *impl_;
    s.Guarded([&] {
        // Lives on this stack frame and is passed by pointer, so it serves only until Store
        // returns.
        const Impl::RenameAhead ahead{from, to, renamed};
        s.Store(localPath, remotePath, progress, &ahead);
    });
}

void FtpSession::DeleteFile(const std::string& path) {
    impl_->Guarded([&] { impl_->Command("DELE", &path, {250}); });
}

void FtpSession::RemoveDir(const std::string& folder) {
    impl_->Guarded([&] { impl_->Command("RMD", &folder, {250}); });
}

// The null folder means no CWD: the current folder is listed.
void FtpSession::ListInto(const DataSink& sink) {
    impl_->Guarded([&] { impl_->List(nullptr, sink); });
}

void FtpSession::ListFolderInto(const std::string& folder, const DataSink& sink) {
    impl_->Guarded([&] { impl_->List(&folder, sink); });
}

void FtpSession::Retrieve(const std::string& remotePath, const std::string& localPath,
                          const ProgressFn& progress) {
    Impl& s = *impl_;
    s.Guarded([&] {
        // Checked before the temporary file is made, so a refused path
        // leaves nothing behind.
        FtpControl::CheckCommand("RETR", &remotePath);
        TempFile temp(localPath, Durability::Unflushed);
        const size_t slash = localPath.rfind('/');
        // The folder whose file system is watched: "a.txt" gives ".", "/a.txt" gives "/",
        // "/srv/a.txt" gives "/srv".
        DiskGuard disk(slash == std::string::npos ? "." : slash == 0 ? "/" : localPath.substr(0, slash),
                       s.diskFigures);
        // A total of -1 means the server has announced no size; progress is then called with -1.
        int64_t done = 0, total = -1;
        bool checked = false;
        // In ASCII mode the server's CR LF becomes this platform's LF; a
        // lone CR or LF stays. A CR at the end of a chunk waits for the next.
        const bool ascii = s.type == TransferType::Ascii;
        bool heldCr = false;
        std::string text;
        auto receive = [&](const char* p, size_t n) {
            // Checked with the first bytes, inside the transfer, so that a
            // refusal breaks it off in step with the server.
            if (!checked) disk.Announced(total);
            checked = true;
            // Counts the bytes as received, before the CR LF change, and comes before the write so
            // that a refusal keeps them off the disk.
            disk.Write(n);
            if (!ascii) return temp.Write(p, n);
            text.clear();
            for (size_t i = 0; i < n; ++i) {
                // A held CR is written once the next byte proves not to be LF. Chunks "a\r" and
                // "\nb" give "a", then "\nb"; "\r\r\n" gives "\r\n", as only the second CR belongs
                // to the line end.
                if (heldCr && p[i] != '\n') text += '\r';
                heldCr = p[i] == '\r';
                if (!heldCr) text += p[i];
            }
            temp.Write(text.data(), text.size());
        };
        s.Transfer(
            nullptr, "RETR", &remotePath, {125, 150, 154}, receive, nullptr,
            [&](int64_t announced) { total = announced; },
            [&](size_t n) {
                done += static_cast<int64_t>(n);
                if (progress) progress(done, total);
            });
        // A CR that was the transfer's last byte has no next chunk to release it and would be
        // missing from the file.
        if (heldCr) temp.Write("\r", 1);
        // Reached only when Transfer returned without throwing, so a broken download never
        // replaces localPath.
        temp.Commit();
    });
}

void FtpSession::Store(const std::string& localPath, const std::string& remotePath,
                       const ProgressFn& progress) {
    impl_->Guarded([&] { impl_->Store(localPath, remotePath, progress, nullptr); });
}

void FtpSession::Impl::Store(const std::string& localPath, const std::string& remotePath,
                             const ProgressFn& progress, const RenameAhead* ahead) {
    // Declared outside the try because the source below holds only the descriptor's number: the
    // file must stay open until Transfer is done.
    UniqueFd file;
    int64_t total = 0;
    try {
        FtpControl::CheckCommand("STOR", &remotePath);
        // Read only, so other programs may go on reading and writing it; not
        // blocking, so that a pipe swapped in since the walk can't hold the
        // open. Strict: only a regular file is sent, and no more of it than
        // its size when opened (a file swapped for a link to a device would
        // send without end).
        file.Reset(::open(localPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0) throw FileError(localPath, SystemReason(errno));
        struct stat st;
        // Asks about the open descriptor, not the path, so the checks and the size hold for the
        // very file that is sent, even if the path is replaced meanwhile.
        if (fstat(file.get(), &st) != 0) throw FileError(localPath, SystemReason(errno));
        if (S_ISDIR(st.st_mode)) throw FileError(localPath, SystemReason(EISDIR));
        if (!S_ISREG(st.st_mode))
            throw FileError(localPath, "not a regular file (a pipe, socket or device)");
        total = static_cast<int64_t>(st.st_size);
        // Read from start to end: the disk reads well ahead of the socket.
        ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    } catch (const KelvraError&) {
        // A local file that can't be sent must not cancel the rename, which the caller asked for
        // first. It is run here, then the file's own error goes on; should RenameNow throw, its
        // error goes out instead.
        if (ahead) RenameNow(*ahead);
        throw;
    }
    int64_t done = 0;
    // The size at opening is the limit: a file of 100 bytes that grows to 150 during the upload is
    // sent as 100.
    UploadSource source{file.get(), total, localPath};
    Transfer(
        nullptr, "STOR", &remotePath, {125, 150}, {}, &source, {},
        [&](size_t n) {
            done += static_cast<int64_t>(n);
            if (progress) progress(done, total);
        },
        ahead);
}

}  // namespace kelvra

#include "ftp/FtpSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ftp/FtpSessionImpl.h"

namespace kelvra {

FtpSession::FtpSession() : impl_(std::make_unique<Impl>()) {}
FtpSession::~FtpSession() { Disconnect(); }

void FtpSession::SetHost(const std::string& host) { impl_->host = host; }
void FtpSession::SetPort(int port) { impl_->port = port; }
void FtpSession::SetUser(const std::string& user) { impl_->user = user; }
void FtpSession::SetPassword(const std::string& password) { impl_->password = password; }
void FtpSession::SetTrace(TraceFn trace) { impl_->trace = std::move(trace); }
void FtpSession::SetBrokenTransferGrace(int milliseconds) { impl_->graceMs = milliseconds; }

void FtpSession::Connect() {
    Impl& s = *impl_;
    s.CloseControl();
    s.aborted = false;
    uint64_t drained;
    while (read(s.wake.get(), &drained, sizeof drained) > 0) {
    }
    try {
        s.ConnectSocket();
        s.Login();
    } catch (...) {
        s.CloseControl();
        throw;
    }
}

bool FtpSession::Connected() const { return impl_->connected.load(); }

void FtpSession::Disconnect() noexcept { impl_->CloseControl(); }

void FtpSession::Abort() noexcept {
    impl_->aborted = true;
    uint64_t one = 1;
    if (write(impl_->wake.get(), &one, sizeof one) < 0) { /* the flag alone still stops it */ }
}

void FtpSession::SetTransferType(TransferType type) {
    Impl& s = *impl_;
    if (type == s.type) return;
    if (!s.connected.load()) {
        s.type = type;
        return;
    }
    s.Guarded([&] {
        const std::string t = type == TransferType::Binary ? "I" : "A";
        s.Command("TYPE", &t, {200});
        s.type = type;
    });
}

TransferType FtpSession::GetTransferType() const { return impl_->type; }

void FtpSession::KeepAlive() {
    impl_->Guarded([&] { impl_->Command("PWD", nullptr, {257}); });
}

void FtpSession::ChangeDir(const std::string& folder) {
    impl_->Guarded([&] { impl_->Command("CWD", &folder, {200, 250}); });
}

void FtpSession::MakeDir(const std::string& folder) {
    impl_->Guarded([&] { impl_->Command("MKD", &folder, {257}); });
}

void FtpSession::DeleteFile(const std::string& path) {
    impl_->Guarded([&] { impl_->Command("DELE", &path, {250}); });
}

std::string FtpSession::List() {
    std::string text;
    impl_->Guarded([&] {
        impl_->Transfer(
            "LIST", nullptr, {125, 150, 154},
            [&](const char* p, size_t n) { text.append(p, n); }, {}, {}, {});
    });
    return text;
}

void FtpSession::Retrieve(const std::string& remotePath, const std::string& localPath,
                          const ProgressFn& progress) {
    Impl& s = *impl_;
    s.Guarded([&] {
        // Checked before the temporary file is made, so a refused path
        // leaves nothing behind.
        Impl::CheckCommand("RETR", &remotePath);
        TempFile temp(localPath, Durability::Unflushed);
        int64_t done = 0, total = -1;
        s.Transfer(
            "RETR", &remotePath, {125, 150, 154},
            [&](const char* p, size_t n) { temp.Write(p, n); }, {},
            [&](int64_t announced) { total = announced; },
            [&](size_t n) {
                done += static_cast<int64_t>(n);
                if (progress) progress(done, total);
            });
        temp.Commit();
    });
}

void FtpSession::Store(const std::string& localPath, const std::string& remotePath,
                       const ProgressFn& progress) {
    Impl& s = *impl_;
    s.Guarded([&] {
        Impl::CheckCommand("STOR", &remotePath);
        // Read only, so other programs may go on reading and writing it.
        UniqueFd file(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) throw FileError(localPath, SystemReason(errno));
        struct stat st;
        if (fstat(file.get(), &st) != 0) throw FileError(localPath, SystemReason(errno));
        if (S_ISDIR(st.st_mode)) throw FileError(localPath, SystemReason(EISDIR));
        int64_t total = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
        int64_t done = 0;
        s.Transfer(
            "STOR", &remotePath, {125, 150}, {},
            [&](char* p, size_t cap) -> size_t {
                for (;;) {
                    ssize_t r = ::read(file.get(), p, cap);
                    if (r >= 0) return static_cast<size_t>(r);
                    if (errno != EINTR) throw FileError(localPath, SystemReason(errno));
                }
            },
            {},
            [&](size_t n) {
                done += static_cast<int64_t>(n);
                if (progress) progress(done, total);
            });
    });
}

}  // namespace kelvra

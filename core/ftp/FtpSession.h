// FtpSession: one FTP control connection with active-mode data connections,
// on POSIX sockets. One thread drives a session at a time; Abort() alone may
// be called from any other thread. Every operation throws FtpError (the
// server's reply text), NetError (network failure, not connected, aborted) or
// FileError (a local file of a transfer).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelvra {

enum class TransferType { Ascii = 0, Binary = 1 };

// Sees every command sent and every reply line received; the password is
// shown as "PASS ****".
enum class TraceDirection { Sent, Received };
using TraceFn = std::function<void(TraceDirection, const std::string& line)>;

// Bytes moved so far in the running transfer; total is -1 when not known.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

class FtpSession {
public:
    FtpSession();
    ~FtpSession();
    FtpSession(const FtpSession&) = delete;
    FtpSession& operator=(const FtpSession&) = delete;

    void SetHost(const std::string& host);
    void SetPort(int port);
    void SetUser(const std::string& user);
    void SetPassword(const std::string& password);
    void SetTrace(TraceFn trace);

    // Connects and logs in: greeting 220, USER (230 or 331), PASS only after
    // 331 (230), TYPE for the current type (200), SYST (200, 215 or 500).
    // A connection attempt is given 120 seconds. On failure the connection
    // is closed and the error thrown.
    void Connect();
    bool Connected() const;
    // Closes the control connection without QUIT; harmless when not connected.
    void Disconnect() noexcept;
    // Shuts the sockets down from any thread: the running operation fails
    // promptly with NetError, as on a lost connection.
    void Abort() noexcept;

    // Sends TYPE only when type differs and the session is connected (200).
    void SetTransferType(TransferType type);
    TransferType GetTransferType() const;

    void KeepAlive();                            // PWD, 257
    void ChangeDir(const std::string& folder);   // CWD, 200 or 250
    std::string List();                          // LIST, the listing's raw text
    // RETR into a temporary file beside localPath (its name begins with "."),
    // renamed over localPath only after the final reply confirmed the
    // transfer; on failure the temporary file is removed and localPath is
    // untouched.
    void Retrieve(const std::string& remotePath, const std::string& localPath,
                  const ProgressFn& progress = {});
    // STOR of localPath, opened for reading only.
    void Store(const std::string& localPath, const std::string& remotePath,
               const ProgressFn& progress = {});
    void MakeDir(const std::string& folder);     // MKD, 257
    void DeleteFile(const std::string& path);    // DELE, 250

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra

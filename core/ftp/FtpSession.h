// FtpSession: one FTP control connection with active-mode data connections,
// on POSIX sockets. One thread drives a session at a time; Abort() alone may
// be called from any other thread. Every operation throws FtpError (the
// server's reply text), NetError (network failure, not connected, aborted),
// FileError (a local file of a transfer) or InputError (a line break in a
// command's argument).
//
// The session's own failure texts (NetError unless noted):
//   "Not connected"                         no control connection stands
//   "Aborted"                               Abort() was called
//   "Connection closed by the server"       the control connection ended
//   "Connection lost: <reason>"             a send or receive failed
//   "Host not found: <host>"
//   "Host <host> has no IPv4 address"       (data connections need IPv4)
//   "Cannot resolve <host>: <reason>"       the resolver failed otherwise
//   "Cannot connect to <host>:<port>: <reason>"
//   "Cannot connect to <host>:<port>: no answer within 120 seconds"
//   "Invalid port: <port>"                  a port outside 1 to 65535
//   "Data connection failed: <reason>"      the listening socket or accept
//   "Data connection lost: <reason>"        the data connection broke
//   "Reply line longer than 16384 characters"
//   "Invalid reply from the server: <line>" a reply without a code
//   "Refused to send <VERB>: its argument holds a line break" (InputError)
// Every NetError closes the control connection: Connected() is false after.
// A negative reply (FtpError) leaves the session connected.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ftp/TransferType.h"

namespace kelvra {

// Sees every command sent and every reply line received; the password is
// shown as "PASS ****".
// Note: a word of the session's own about what it does (shown as such).
enum class TraceDirection { Sent, Received, Note };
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
    // Passes text to the trace as a Note; nothing when no trace is set.
    void TraceNote(const std::string& text);

    // Connects and logs in: greeting 220, USER (230 or 331), PASS only after
    // 331 (230), TYPE for the current type (200), SYST (200, 215 or 500).
    // The host is resolved to IPv4 only. Resolving and opening the
    // connection are given 120 seconds together. An open connection is
    // closed first. On failure the connection is closed and the error thrown.
    void Connect();
    // True while the control connection is open; safe from any thread.
    bool Connected() const;
    // Closes the control connection without QUIT; harmless when not connected.
    void Disconnect() noexcept;
    // Wakes the running operation from any thread: it fails promptly with
    // NetError "Aborted", as on a lost connection, and so does every
    // operation begun after it until the next Connect().
    void Abort() noexcept;
    // True from Abort() until the next Connect(); safe from any thread.
    bool Aborted() const noexcept;

    // Sends TYPE only when type differs and the session is connected (200).
    // On failure the current type stays.
    void SetTransferType(TransferType type);
    TransferType GetTransferType() const;

    void KeepAlive();                            // PWD, 257
    void ChangeDir(const std::string& folder);   // CWD, 200 or 250
    // LIST over a data connection (125, 150 or 154, then 225, 226 or 250):
    // the listing's raw text.
    std::string List();
    // RETR into a temporary file beside localPath (TemporaryName), renamed
    // over localPath only after the final reply confirmed the transfer (not
    // flushed: the apply flushes once per save point); on failure the temporary file is removed and localPath is
    // untouched. In binary type the bytes are stored as they arrive; in
    // ASCII type each CR LF is stored as LF (a lone CR or LF stays).
    void Retrieve(const std::string& remotePath, const std::string& localPath,
                  const ProgressFn& progress = {});
    // STOR of localPath, opened for reading only (125 or 150, then 225, 226
    // or 250); the bytes are sent unchanged, in either type, and no more of
    // them than the file's size when opened. Anything but a regular file
    // (a pipe, a device, also behind a link) fails with FileError unsent.
    void Store(const std::string& localPath, const std::string& remotePath,
               const ProgressFn& progress = {});
    void MakeDir(const std::string& folder);     // MKD, 257
    // RNFR from (350), then RNTO to (250): renames a remote file.
    void Rename(const std::string& from, const std::string& to);
    void DeleteFile(const std::string& path);    // DELE, 250

    // A final reply of 426 or 450 is followed by one more reply, which the
    // session waits for this long at most before it gives the control
    // connection up (some servers never send it). For tests.
    void SetBrokenTransferGrace(int milliseconds);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra

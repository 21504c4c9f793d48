// FtpSession: the Remote over one FTP control connection, active or passive,
// plain or explicit TLS, IPv4 or IPv6. One thread drives it; Abort() alone
// may come from another. Operations throw FtpError (reply text), NetError,
// FileError (a local file) or InputError (a line break in an argument).
//
// The session's own failure texts (NetError unless noted):
//   "Not connected"                         no control connection stood
//   "Connection to <host>:<port> lost (<reason>)"  one stood and was lost
//                                           (ConnectionLost; also for a 421
//                                           reply: "<COMMAND>: 421 <text>")
//   "Aborted"                               Abort() was called
//   "Connection closed by the server"       the control connection ended
//                                           (ConnectionLost, as is the next)
//   "Connection lost: <reason>"             a send or receive failed; over
//                                           TLS the reason names a received
//                                           alert, or "the server closed the
//                                           connection" for plain bytes read
//                                           as TLS after the handshake
//   "No answer from the server within N seconds"   a reply (or listing)
//                                           not whole within the limit, or a
//                                           transfer's wait passed it
//   "Host not found: <host>"
//   "Cannot resolve <host>: <reason>"       the resolver failed otherwise
//   "Cannot connect to <host>:<port>: <reason>"
//   "Cannot connect to <host>:<port>: no answer within N seconds"
//   "Invalid port: <port>"                  a port outside 1 to 65535
//   "Data connection failed: <reason>"      listening, accepting, connecting
//   "no data connection to <host>:<port> within N s"   a passive port unanswered
//   "no data connection from the server within N s (try passive mode:
//    kelvra-cli config WC Passive 1)"       an active one that never came
//   "<reply> (try passive mode: kelvra-cli config WC Passive 1)"  (FtpError)
//                                           PORT/EPRT refused, or 425 in active mode
//   "the server ended the transfer without opening a data connection"
//                                           (FtpError) its final reply came, no data
//   "the server refused the data connection (it may require TLS session
//    reuse)"                                (FtpError) 425/522 over TLS
//   "Data connection lost: <reason>"        the data connection broke
//   "Reply line longer than 16384 characters"
//   "Reply longer than 1000 lines", "Reply longer than 1 MiB"
//   "Invalid reply from the server: <line>" a reply without a code
//   "Invalid reply to EPSV: <text>", "Invalid reply to PASV: <text>"
//   "The listing is longer than 256 MiB"     over a data connection, or
//                                           over the control one (STAT:
//                                           a window's listings together)
//   "The server refused TLS: <reply text>"  (FtpError) AUTH TLS not 234
//   "TLS handshake failed: <reason>"
//   "The server's certificate is not trusted (<reason>); its fingerprint is SHA256:<hex>"
//    (self-signed: its expiry named beside it, and "; if that is the
//    server's, trust it: kelvra-cli config WC TLSFingerprint SHA256:<hex>")
//   "<reply> (the server requires TLS: kelvra-cli config WC TLS 1)"  (FtpError)
//                                           a plain login refused for want of TLS
//   "The server's certificate SHA256:<hex> is not the one TLSFingerprint names (SHA256:<hex>)"
//   "Refused to send <VERB>: its argument holds a line break" (InputError)
//   "the disk would be left with less than <reserve> free (...); make room
//    there, then run it again"  (InputError, a download; DiskRoom.h)
//   "Refused to send <VERB>: the command would be N bytes long, more than
//    the 2048 servers take (shorten the path)"  (InputError, kMaxCommandBytes)
// Every NetError closes the control connection: Connected() is false after.
// In active mode a transfer's PORT or EPRT goes out with the RETR, STOR or
// LIST behind it; a refused PORT is the failure once that command's reply
// (and the end of whatever it started) is read; a PORT refused only after
// the transfer's preliminary reply closes the control connection.
// A negative reply (FtpError) leaves the session connected. A connection
// that was lost after a login (closed by the server, reset, timed out) is
// logged in again by the next operation, once, with the login it holds, and
// taken back to the folder of the last CWD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/DiskRoom.h"
#include "ftp/FtpError.h"
#include "remote/Remote.h"

namespace kelvra {

// The longest command line (without its CR LF) a session sends. Strict:
// servers cap the line (pyftpdlib answers a line over 2048 bytes "500
// Command too long." and then takes what follows the cut as a command of
// its own), so a longer one would get more than one reply, or run a part of
// it, and every later reply would be paired with the wrong command. A
// longer command is refused with InputError before anything is sent.
inline constexpr size_t kMaxCommandBytes = 2048;
// Whether "VERB arg" (or the verb alone, for an empty arg) is short enough
// to be sent.
inline bool CommandFits(std::string_view verb, std::string_view arg) {
    return verb.size() + (arg.empty() ? 0 : 1 + arg.size()) <= kMaxCommandBytes;
}

// The longest listing of one folder the session takes.
inline constexpr int64_t kMaxListingBytes = int64_t{256} << 20;

// Takes the bytes of a listing as they arrive.
using DataSink = std::function<void(const char* data, size_t n)>;

class FtpSession : public Remote {
public:
    FtpSession();
    ~FtpSession() override;
    FtpSession(const FtpSession&) = delete;
    FtpSession& operator=(const FtpSession&) = delete;

    void SetHost(const std::string& host);
    void SetPort(int port);
    void SetUser(const std::string& user);
    void SetPassword(const std::string& password);
    void SetTrace(TraceFn trace);
    // Passive data connections: EPSV, or PASV where EPSV is refused with
    // 500, 501 or 502 (remembered for the connection). Off: PORT over
    // IPv4, EPRT over IPv6.
    void SetPassive(bool passive);
    // Explicit TLS for the control and every data connection. fingerprint
    // is empty (the system's trust store and the host name judge the
    // certificate) or the 64 hexadecimal digits of the one accepted.
    void SetTls(bool tls, const std::string& fingerprint = "");
    // Machine listings: after the login "FEAT" is sent, and where its 211
    // reply lists MLST or MLSD the folders are listed with "MLSD" (exact
    // UTC stamps, kinds from the facts) instead of "LIST"; forgotten with
    // the connection and asked again at the next login. Off at first: no
    // FEAT, LIST alone (the opener turns it on unless MLSD=0).
    void SetMlsd(bool on);
    // Listings over the control connection: after the login (and FEAT;
    // when the connection lists by MLSD, nothing more) "STAT ." is sent, and
    // where its reply is a multi-line 211, 212 or 213 that the listing
    // reader reads whole and that names an entry, LIST (over a data
    // connection) of the login folder; where the two hold the same names
    // (those that begin with "." left out where STAT lists "." and LIST
    // doesn't, as vsftpd's LIST hides them), every folder is listed by CWD
    // and "STAT ." (LIST lines, LIST's stamps), a window of folders at once
    // (ListFolders); forgotten with the connection. Off at first: no STAT
    // (the opener turns it on with ListOverControl=1).
    void SetListOverControl(bool on);
    // The limit of every wait for a reply or data, and of the connect
    // (resolving and opening together); 120 at first.
    void SetTimeout(int seconds);

    // Connects and logs in: greeting 220; with TLS "AUTH TLS" (234) and the
    // handshake; USER (230 or 331), PASS only after 331 (230); with TLS
    // "PBSZ 0" and "PROT P" (200 each); TYPE for the current type (200),
    // SYST (200, 215 or 500), with SetMlsd FEAT (any reply). Every address of the host is tried in the
    // resolver's order. On failure the connection is closed and the error
    // thrown; with TLS nothing of the login is sent before the handshake and
    // the certificate have passed.
    void Connect() override;
    bool Connected() const override;
    void Disconnect() noexcept override;
    void Abort() noexcept override;
    void SetLoginAgain(bool on) override;
    bool Aborted() const noexcept override;
    void TraceNote(const std::string& text) override;

    // Sends TYPE only when type differs and the session is connected (200).
    void SetTransferType(TransferType type) override;
    TransferType GetTransferType() const override;

    void KeepAlive() override;                            // PWD, 257
    // PWD once (257, FolderOfPwdReply); any other reply, or one that names
    // no absolute folder, throws FtpError "The server's reply to PWD,
    // "<line>", names no absolute folder to start from; write the remote
    // folder as an absolute path: kelvra-cli config WC FTPDir /path".
    std::string LoginFolder() override;
    // ListFolderInto(folder), read by ListingReader (or MlsdReader for an
    // MLSD listing) as it arrives; a listing that can't be read throws
    // ListingError "The listing of FOLDER can't be read: ...".
    std::vector<RemoteEntry> ListFolder(const std::string& folder) override;
    // CWD folder alone, then LIST (or MLSD); nothing when the CWD is refused (or too
    // long to be sent). Where the connection lists over the control
    // connection, both as ListFolders of the one folder.
    std::optional<std::vector<RemoteEntry>> ListFolderIfThere(const std::string& folder) override;
    // The window of folders listed at once over the control connection
    // (16, one after a refused STAT or a reply out of turn), 1 where the
    // connection lists by LIST or MLSD.
    size_t FoldersAtOnce() const override;
    // Over the control connection: CWD and "STAT ." for a window of the
    // folders in one write, the replies read in turn; a STAT refused or not
    // a listing lists that folder by LIST. Otherwise one ListFolder after
    // another.
    void ListFolders(const std::vector<std::string>& folders, const FolderListedFn& listed) override;
    // CWD path/: on 250, a folder, and CWD back to the folder the link is
    // in; refused, MDTM path (HasFile) tells a dangling link.
    LinkTarget LinkLeadsTo(const std::string& path) override;
    // "RNTO path" fits: the longest command naming a path (as long as
    // "CWD path/").
    bool PathFits(const std::string& path) const override;
    // A refused RNFR: 500, 502 or 504; or 550 while temp is there (MDTM).
    bool CantRename(const RemoteRefused& refused, const std::string& temp) override;
    bool RefusedAtTarget(const RemoteRefused& refused) const override;  // RNTO's
    void ChangeDir(const std::string& folder) override;   // CWD, 200 or 250
    // LIST (MLSD where SetMlsd found it offered) over a data connection
    // (125, 150 or 154, then 225, 226 or 250),
    // passed to sink as it arrives. A listing longer than kMaxListingBytes
    // fails with NetError.
    void ListInto(const DataSink& sink);
    // The whole listing of the current folder as one text.
    std::string List();
    // CWD folder, then LIST (or MLSD). In active mode the CWD, the PORT or EPRT and
    // the LIST go out together, in passive mode the CWD and the EPSV; after
    // a refused CWD what follows (the listing of the folder before, or the
    // EPSV's reply) is read and dropped, and the CWD's FtpError thrown. A
    // PORT or EPRT refused is thrown the same way, once the reply of the
    // command sent behind it is read.
    void ListFolderInto(const std::string& folder, const DataSink& sink);
    // RETR into a temporary file beside localPath (TemporaryName), renamed
    // over localPath only after the final reply confirmed the transfer (not
    // flushed: the apply flushes once per save point); on failure the
    // temporary file is removed and localPath is untouched. In binary type
    // the bytes are stored as they arrive; in ASCII type each CR LF is
    // stored as LF (a lone CR or LF stays). A download that would leave
    // the local file system less than max(1 GiB, 5% of it) free, by its
    // announced size or by what arrives, is broken off (InputError).
    void Retrieve(const std::string& remotePath, const std::string& localPath,
                  const ProgressFn& progress = {}) override;
    // STOR of localPath, opened for reading only (125 or 150, then 225, 226
    // or 250); the bytes are sent unchanged, in either type, and no more of
    // them than the file's size when opened. Anything but a regular file
    // (a pipe, a device, also behind a link) fails with FileError unsent.
    void Store(const std::string& localPath, const std::string& remotePath,
               const ProgressFn& progress = {}) override;
    void MakeDir(const std::string& folder) override;     // MKD, 257
    void DeleteFile(const std::string& path) override;    // DELE, 250
    void RemoveDir(const std::string& folder) override;   // RMD, 250
    // RNFR from (350), then RNTO to (250): renames a remote file. Both are
    // sent at once; a refused RNFR is thrown once the RNTO's refusal is read.
    void Rename(const std::string& from, const std::string& to) override;
    // MDTM path: true on 213, false on 550, nothing on any other reply.
    std::optional<bool> HasFile(const std::string& path) override;
    bool StoresInPlace() const override;
    void StoreInPlace() override;
    // In active mode RNFR and RNTO go out in one write with the store's
    // PORT or EPRT and STOR, and their replies are read first; in passive
    // mode the rename runs first, then the store. The commands are those of
    // Rename then Store, in that order.
    void RenameAndStore(const std::string& from, const std::string& to, RenameOutcome& renamed,
                        const std::string& localPath, const std::string& remotePath,
                        const ProgressFn& progress = {}) override;

    // A final reply of 426 or 450 is followed by one more reply, which the
    // session waits for this long at most before it gives the control
    // connection up (some servers never send it). For tests.
    void SetBrokenTransferGrace(int milliseconds);
    // Where a download reads the local file system's size and free space
    // (DiskRoom.h); statvfs when not set. For tests.
    void SetDiskFigures(std::function<DiskFigures(const std::string& folder)> figures);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra

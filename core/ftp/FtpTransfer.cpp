// A transfer over the data connection: the command sent (alone or
// pipelined behind a held rename), the bytes moved and the final reply.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "ftp/FtpSessionImpl.h"

namespace kelvra {

void FtpSession::Impl::Transfer(const std::string* enter, const std::string& verb,
                                const std::string* arg, std::initializer_list<int> preliminary,
                                const std::function<void(const char*, size_t)>& receive, UploadSource* send,
                                const std::function<void(int64_t)>& announced,
                                const std::function<void(size_t)>& moved, const RenameAhead* ahead) {
    Channel data(waiter);
    UniqueFd listener;
    std::optional<FtpError> cwdRefused;
    std::optional<FtpReply> early;
    // A late PORT reply still owed from the transfer before came after
    // that transfer's final reply: this server's order can't be followed
    // ahead, so the rest of the connection goes one by one.
    if (control.LatePortReplyDue()) pipelining = false;
    if (ahead && (!pipelining || (passive && epsvRefused))) RenameNow(*ahead);
    if (!passive && pipelining) {
        SendPipelined(enter, verb, arg, listener, cwdRefused, early, ahead);
    } else if (passive && (enter || ahead) && pipelining && !epsvRefused) {
        // Passive mode needs the EPSV reply before it can connect, so only
        // the rename ahead and the CWD go with it. After a refused CWD the
        // EPSV's reply is dropped: the server's listening port is left
        // unused (the next EPSV replaces it).
        std::vector<Line> lines;
        if (ahead) lines = {{"RNFR", &ahead->from}, {"RNTO", &ahead->to}};
        if (enter) lines.push_back({"CWD", enter});
        lines.push_back({"EPSV", nullptr});
        SendAll(lines);
        if (ahead) RenameAnswered(*ahead);
        std::optional<FtpReply> cwd;
        if (enter) cwd = control.ReadReply();
        FtpReply epsv = control.ReadReply();
        if (cwd && !OneOf(cwd->code, {200, 250}))
            throw FtpError(cwd->Text(), cwd->code, FtpControl::Named("CWD", enter));
        if (enter) currentDir = *enter;
        OpenDataPath(data, listener, std::move(epsv));
        Send(verb, arg);
    } else {
        if (enter) {
            Command("CWD", enter, {200, 250});
            currentDir = *enter;
        }
        OpenDataPath(data, listener);
        Send(verb, arg);
    }
    // After a refused CWD the LIST behind it lists the folder before: it is
    // read to its end and dropped (still within the listing's limit), and
    // so is its failure, so that the next command gets its own reply.
    int64_t dropped = 0;
    const std::function<void(const char*, size_t)> drop = [&dropped](const char*, size_t n) {
        CountListing(dropped, n);
    };
    try {
        std::optional<FtpReply> final;
        try {
            AwaitDataConnection(data, listener, preliminary, announced, std::move(early), final);
        } catch (const FtpError& e) {
            throw FtpError(e.what(), e.code(), e.command().empty() ? FtpControl::Named(verb, arg) : e.command());
        }
        listener.Reset();

        std::string dataError;
        try {
            if (protectData) {
                control.TakeArrived();
                data.StartTls(*tls, false);
            }
            dataError = MoveData(data, cwdRefused ? drop : receive, send, moved, verb == "LIST" || verb == "MLSD");
        } catch (const NetError&) {
            throw;
        } catch (...) {
            AbandonTransfer(data, final);
            throw;
        }
        FinishTransfer(std::move(final), dataError, FtpControl::Named(verb, arg));
    } catch (const FtpError&) {
        if (!cwdRefused) throw;
    }
    if (cwdRefused) throw *cwdRefused;
}

void FtpSession::Impl::SendPipelined(const std::string* enter, const std::string& verb,
                                     const std::string* arg, UniqueFd& listener,
                                     std::optional<FtpError>& cwdRefused,
                                     std::optional<FtpReply>& early, const RenameAhead* ahead) {
    std::string portVerb, portArg;
    Listen(listener, portVerb, portArg);
    std::vector<Line> lines;
    if (ahead) lines = {{"RNFR", &ahead->from}, {"RNTO", &ahead->to}};
    if (enter) lines.push_back({"CWD", enter});
    lines.push_back({portVerb, &portArg});
    lines.push_back({verb, arg});
    SendAll(lines);
    if (ahead) RenameAnswered(*ahead);
    if (enter) {
        FtpReply reply = control.ReadReply();
        if (OneOf(reply.code, {200, 250}))
            currentDir = *enter;
        else
            cwdRefused.emplace(reply.Text(), reply.code, FtpControl::Named("CWD", enter));
    }
    FtpReply reply = control.ReadReply();
    if (reply.code == 200) return;
    if (reply.code >= 100 && reply.code < 200) {
        // Lenient: the server answered the transfer before the PORT
        // (pyftpdlib sends its 200 only once it has connected). The PORT's
        // reply is taken when it comes (TakeReply). Commands still go out
        // together as long as that reply comes before the transfer's final
        // one, as pyftpdlib's does; see Transfer.
        control.ExpectLatePortReply(FtpControl::Named(portVerb, &portArg));
        early = std::move(reply);
        return;
    }
    // The PORT refused: the transfer command behind it gets a refusal of
    // its own (425 or 503), or, from a server that opens a data connection
    // anyway, a whole transfer without a listener to take it. Either is read
    // to its end and dropped, so that the failure is the PORT's and the next
    // command gets its own reply.
    const FtpReply refusal = reply;
    listener.Reset();
    reply = control.ReadReply();
    if (reply.code >= 100 && reply.code < 200) control.ReadReply();
    if (cwdRefused) throw *cwdRefused;
    // A 200 behind it is a late PORT reply: the refusal was the transfer
    // command's own (pyftpdlib), and passive mode would not help.
    // A 550 is as often the transfer's own ("No such file or directory.")
    // answered ahead of a late PORT reply; vsftpd's refused PORT is "550
    // Permission denied.".
    if (reply.code == 200 ||
        (refusal.code == 550 && refusal.Text().find("Permission denied") == std::string::npos))
        throw FtpError(refusal.Text(), refusal.code, FtpControl::Named(portVerb, &portArg));
    throw FtpError(WithHint(refusal.Text(), kTryPassive), refusal.code, FtpControl::Named(portVerb, &portArg));
}

void FtpSession::Impl::AwaitData(Channel& data, std::optional<Clock::time_point> deadline) {
    while (!data.Buffered()) {
        pollfd fds[2] = {{data.Fd(), POLLIN, 0}, {ctrl.Fd(), POLLIN, 0}};
        const int n = control.ReplyWaiting() ? 1 : 2;
        if (!waiter.Wait(fds, n, deadline ? MsUntil(*deadline) : -1)) throw NetError(waiter.LimitText());
        if (n > 1 && fds[1].revents) control.Receive();
        if (fds[0].revents) return;
    }
}

std::string FtpSession::Impl::MoveData(Channel& data,
                                       const std::function<void(const char*, size_t)>& receive,
                                       UploadSource* send, const std::function<void(size_t)>& moved,
                                       bool whole) {
    char* buf = Buffer();
    const std::optional<Clock::time_point> deadline =
        whole ? std::optional<Clock::time_point>(LimitFromNow()) : std::nullopt;
    if (send) {
        // What the server has taken: the bytes written less those still in
        // the socket's send queue (SIOCOUTQ), which holds megabytes once
        // the system has grown it; written bytes alone would show a slow
        // upload as done at once. Where the count can't be had, what was
        // written counts.
        int64_t sent = 0, taken = 0;
        auto queued = [&data]() -> int64_t {
            int q = 0;
            return ::ioctl(data.Fd(), SIOCOUTQ, &q) == 0 && q > 0 ? q : 0;
        };
        auto report = [&](int64_t now) {
            now = std::clamp(now, taken, sent);
            if (moved && now > taken) moved(static_cast<size_t>(now - taken));
            taken = now;
        };
        auto read = [&](size_t n) -> long {
            for (;;) {
                const ssize_t r = ::read(send->fd, buf, n);
                if (r >= 0) return static_cast<long>(r);
                if (errno != EINTR) throw FileError(send->path, SystemReason(errno));
            }
        };
        for (;;) {
            waiter.ThrowIfWoken();
            const size_t want = static_cast<size_t>(std::min<int64_t>(send->left, kBufferSize));
            if (want == 0) break;
            long n = -3;
            if (send->bySendFile && !data.Secure()) {
                int fileError = 0;
                n = data.SendFile(send->fd, want, fileError);
                if (n == -1) return data.LastError();
                if (n == -2) throw FileError(send->path, SystemReason(fileError));
                if (n == -3) send->bySendFile = false;  // sent by reading from here on
            }
            if (n == -3) {
                n = read(want);
                if (n > 0 && !data.Send(buf, static_cast<size_t>(n))) return data.LastError();
            }
            if (n == 0) break;
            send->left -= n;
            sent += n;
            report(sent - queued());
        }
        // The queue drains: its progress is shown while it moves, looked at
        // after 2 ms, then ever less often up to every 100 ms (woken by an
        // abort); five seconds without a change leave the rest to the
        // transfer's final reply and its time limit. The last
        // kQuietQueue bytes are not waited for: the connection is closed
        // behind them (the system still sends them) and the final reply
        // says whether they arrived, so that a small file's upload costs no
        // round trip for the acknowledgement of its last bytes.
        constexpr int64_t kQuietQueue = 256 << 10;
        int pause = 2;
        for (Clock::time_point moving = Clock::now();
             sent - taken > kQuietQueue && Clock::now() - moving < std::chrono::seconds(5);) {
            // The control connection is watched meanwhile, as a download's
            // wait for data watches it (AwaitData).
            pollfd fds[2] = {{data.Fd(), 0, 0}, {ctrl.Fd(), POLLIN, 0}};
            const int n = control.ReplyWaiting() ? 1 : 2;
            if (waiter.Wait(fds, n, pause) && n > 1 && fds[1].revents) control.Receive();
            pause = std::min(pause * 2, 100);
            const int64_t before = taken;
            const int64_t q = queued();
            report(sent - q);
            if (q <= kQuietQueue) break;
            if (taken > before) moving = Clock::now();
        }
        data.FinishUpload();
        report(sent);
        return "";
    }
    for (;;) {
        AwaitData(data, deadline);
        const long r = data.Receive(buf, kBufferSize, deadline);
        if (r > 0) {
            receive(buf, static_cast<size_t>(r));
            if (moved) moved(static_cast<size_t>(r));
            continue;
        }
        if (r < 0) return data.LastError();
        data.EndTls();
        data.Close();
        return "";
    }
}

void FtpSession::Impl::AbandonTransfer(Channel& data, const std::optional<FtpReply>& final) {
    // A local failure (a file that can't be read or written, a listing that
    // can't be read): reset the data connection, so that the server doesn't
    // take a cut-off upload for a whole one, and take the transfer's final
    // reply off the control connection, so that the next command gets its
    // own.
    data.Reset();
    if (final) return;
    try {
        FtpReply reply;
        if (!control.ReadReply(reply, graceMs) ||
            (OneOf(reply.code, {426, 450}) && !control.ReadReply(reply, graceMs)))
            CloseControl(true);
    } catch (const NetError&) {
        CloseControl(true);
    }
}

void FtpSession::Impl::ThrowBrokenOff(const FtpReply& reply, const std::string& command) {
    // The server reports the transfer as broken off. It follows this with
    // one more reply (226 or 225), which belongs to this transfer. Lenient:
    // many servers never send it, so it is waited for only a while; after
    // that the control connection is given up, since a late reply would
    // otherwise be taken for the next command's.
    FtpError failure(reply.Text(), reply.code, command);
    FtpReply extra;
    try {
        if (!control.ReadReply(extra, graceMs)) CloseControl(true);
    } catch (const NetError&) {
        CloseControl(true);
    }
    throw failure;
}

void FtpSession::Impl::FinishTransfer(std::optional<FtpReply> final, const std::string& dataError,
                                      const std::string& command) {
    FtpReply reply = final ? std::move(*final) : control.ReadReply();
    if (OneOf(reply.code, {426, 450})) ThrowBrokenOff(reply, command);
    // A TLS data connection that the server took and then refused (proftpd:
    // "425 Unable to build data connection: Operation not permitted").
    if (protectData && OneOf(reply.code, {425, 522}))
        throw FtpError("the server refused the data connection (it may require TLS session reuse)",
                       reply.code, command);
    if (!OneOf(reply.code, {225, 226, 250})) throw FtpError(reply.Text(), reply.code, command);
    if (!dataError.empty()) throw NetError("Data connection lost: " + dataError);
}

}  // namespace kelvra

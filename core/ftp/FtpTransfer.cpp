#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "text/Numbers.h"
#include "ftp/FtpSessionImpl.h"

namespace kelvra {

namespace {

std::string PortArgument(const SocketAddress& address) {
    const auto& addr = *reinterpret_cast<const sockaddr_in*>(&address.storage);
    uint32_t ip = ntohl(addr.sin_addr.s_addr);
    uint16_t port = ntohs(addr.sin_port);
    return std::to_string((ip >> 24) & 255) + "," + std::to_string((ip >> 16) & 255) + "," +
           std::to_string((ip >> 8) & 255) + "," + std::to_string(ip & 255) + "," +
           std::to_string(port >> 8) + "," + std::to_string(port & 255);
}

// RFC 2428's form: "|2|2001:db8::1|6446|".
std::string EprtArgument(const SocketAddress& address) {
    return std::string("|") + (address.Family() == AF_INET6 ? "2" : "1") + "|" + address.Host() +
           "|" + std::to_string(address.Port()) + "|";
}

bool ParsePortNumber(std::string_view digits, int& port) {
    uint64_t n = 0;
    if (digits.size() > 5 || !ParseUnsigned(digits, 10, 65535, n) || n < 1) return false;
    port = static_cast<int>(n);
    return true;
}

// The port of a 229 reply: "(|||6446|)", any printable delimiter. Lenient:
// the network-protocol and address fields may hold anything (they are never
// used).
int EpsvPort(const std::string& text) {
    size_t open = text.find('(');
    size_t close = text.find(')', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos && close - open >= 6) {
        std::string_view inner(text.data() + open + 1, close - open - 1);
        char d = inner[0];
        if (inner.back() == d) {
            size_t last = inner.size() - 1;
            size_t before = inner.rfind(d, last - 1);
            int port;
            if (before != std::string_view::npos &&
                ParsePortNumber(inner.substr(before + 1, last - before - 1), port))
                return port;
        }
    }
    throw NetError("Invalid reply to EPSV: " + text);
}

// The port of a 227 reply: the last two of the first six numbers joined by
// ",", with or without the parentheses around them. The four address
// numbers are checked for form only: the address itself is never used.
int PasvPort(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9' || (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9'))
            continue;
        int values[6];
        size_t j = i;
        int k = 0;
        for (; k < 6; ++k) {
            // Up to four digits a number; what follows them must be the ",".
            size_t digits = 0;
            while (j + digits < text.size() && text[j + digits] >= '0' && text[j + digits] <= '9' &&
                   digits < 4)
                ++digits;
            int v = 0;
            if (!ParseDigits(std::string_view(text).substr(j, digits), v) || v > 255) break;
            j += digits;
            values[k] = v;
            if (k < 5) {
                if (j >= text.size() || text[j] != ',') break;
                ++j;
            }
        }
        if (k == 6) {
            int port = values[4] * 256 + values[5];
            if (port >= 1) return port;
        }
    }
    throw NetError("Invalid reply to PASV: " + text);
}

// The size many servers announce in their 150 reply: "... (12345 bytes)";
// -1 when there is none. Lenient: anything else about the text is free.
int64_t AnnouncedSize(const std::string& text) {
    const size_t end = text.rfind(" bytes)");
    if (end == std::string::npos) return -1;
    const size_t open = text.rfind('(', end);
    if (open == std::string::npos) return -1;
    int64_t n = -1;
    return ParseDigits(std::string_view(text).substr(open + 1, end - open - 1), n) ? n : -1;
}

}  // namespace

int FtpSession::Impl::PassivePort(std::optional<FtpReply> epsvReply) {
    if (!epsvRefused) {
        if (!epsvReply) {
            Send("EPSV", nullptr);
            epsvReply = control.ReadReply();
        }
        const FtpReply& reply = *epsvReply;
        if (reply.code == 229) return EpsvPort(reply.Text());
        // Lenient: a server that doesn't know EPSV gets PASV, now and for
        // the rest of this connection.
        if (!OneOf(reply.code, {500, 501, 502})) throw FtpError(reply.Text(), reply.code);
        epsvRefused = true;
    }
    return PasvPort(Command("PASV", nullptr, {227}).Text());
}

void FtpSession::Impl::Transfer(const std::string* enter, const std::string& verb,
                                const std::string* arg, std::initializer_list<int> preliminary,
                                const std::function<void(const char*, size_t)>& receive,
                                const std::function<size_t(char*, size_t)>& send,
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
    if (ahead && (passive || !pipelining)) RenameNow(*ahead);
    if (!passive && pipelining) {
        SendPipelined(enter, verb, arg, listener, cwdRefused, early, ahead);
    } else if (passive && enter && pipelining && !epsvRefused) {
        // Passive mode needs the EPSV reply before it can connect, so only
        // the CWD goes ahead of it. After a refused CWD the EPSV's reply is
        // dropped: the server's listening port is left unused (the next
        // EPSV replaces it).
        SendAll({{"CWD", enter}, {"EPSV", nullptr}});
        FtpReply cwd = control.ReadReply();
        FtpReply epsv = control.ReadReply();
        if (!OneOf(cwd.code, {200, 250})) throw FtpError(cwd.Text(), cwd.code, FtpControl::Named("CWD", enter));
        currentDir = *enter;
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
            dataError = MoveData(data, cwdRefused ? drop : receive, send, moved, verb == "LIST");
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

void FtpSession::Impl::Listen(UniqueFd& listener, std::string& verb, std::string& arg) {
    listener.Reset(::socket(localAddr.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) throw NetError("Data connection failed: " + SystemReason(errno));
    SocketAddress addr = localAddr;
    addr.SetPort(0);
    socklen_t len = sizeof addr.storage;
    if (::bind(listener.get(), addr.Get(), addr.length) != 0 || ::listen(listener.get(), 4) != 0 ||
        getsockname(listener.get(), addr.Get(), &len) != 0)
        throw NetError("Data connection failed: " + SystemReason(errno));
    addr.length = len;
    // IPv4 keeps the PORT of plain FTP; IPv6 needs RFC 2428's EPRT.
    if (addr.Family() == AF_INET) {
        verb = "PORT";
        arg = PortArgument(addr);
    } else {
        verb = "EPRT";
        arg = EprtArgument(addr);
    }
}

void FtpSession::Impl::OpenDataPath(Channel& data, UniqueFd& listener,
                                    std::optional<FtpReply> epsvReply) {
    if (passive) {
        // Strict: the data connection goes to the control connection's
        // peer, whatever address a 227 names: a server behind NAT names one
        // the client can't reach, and a hostile one could aim it at a third
        // host.
        SocketAddress target = peerAddr;
        target.SetPort(PassivePort(std::move(epsvReply)));
        if (!data.Connect(target, Clock::now() + std::chrono::seconds(waiter.LimitSeconds()),
                          "no data connection to " +
                              (target.Family() == AF_INET6 ? "[" + target.Host() + "]"
                                                           : target.Host()) +
                              ":" + std::to_string(target.Port()) + " within " +
                              std::to_string(waiter.LimitSeconds()) + " s"))
            throw NetError("Data connection failed: " + data.LastError());
        return;
    }
    std::string verb, arg;
    Listen(listener, verb, arg);
    Send(verb, &arg);
    FtpReply reply = control.ReadReply();
    if (reply.code != 200)
        throw FtpError(WithHint(reply.Text(), kTryPassive), reply.code, FtpControl::Named(verb, &arg));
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
    if (ahead) {
        ahead->outcome.refused = RenameReplies(ahead->from, ahead->to);
        ahead->outcome.answered = true;
    }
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

void FtpSession::Impl::AwaitDataConnection(Channel& data, UniqueFd& listener,
                                           std::initializer_list<int> preliminary,
                                           const std::function<void(int64_t)>& announced,
                                           std::optional<FtpReply> early,
                                           std::optional<FtpReply>& final) {
    // Wait for both the preliminary reply and the data connection, in
    // whichever order they come, watching the control connection all the
    // while: a reply such as 425 there ends the wait with its text. Lenient:
    // a final reply that comes before the data connection was accepted (a
    // server quicker than a loaded client) is kept, and the data connection
    // still waited for, within the time limit.
    // The limit runs from the last step (the command, a reply, the
    // connection): each reply has the whole of it, as ReadReply gives.
    bool gotPreliminary = false;
    Clock::time_point deadline = LimitFromNow();
    while (!data.IsOpen() || !gotPreliminary) {
        FtpReply reply;
        if (early) {
            reply = std::move(*early);
            early.reset();
        }
        if (reply.code != 0 || control.TakeReply(reply)) {
            deadline = LimitFromNow();
            if (!gotPreliminary && OneOf(reply.code, preliminary)) {
                gotPreliminary = true;
                if (announced) announced(AnnouncedSize(reply.Text()));
                continue;
            }
            if (gotPreliminary && !final && OneOf(reply.code, {225, 226, 250})) {
                final = std::move(reply);
                continue;
            }
            // Broken off before the data connection was taken (a quick
            // server, a loaded client): its second reply is owed as after
            // the data.
            if (gotPreliminary && !final && OneOf(reply.code, {426, 450})) ThrowBrokenOff(reply, "");
            // 425: the server could not open the data connection; in active
            // mode that is often a firewall on this side.
            if (!passive && reply.code == 425)
                throw FtpError(WithHint(reply.Text(), kTryPassive), reply.code);
            throw FtpError(reply.Text(), reply.code);
        }
        pollfd fds[2];
        int n = 0;
        fds[n++] = {ctrl.Fd(), POLLIN, 0};
        if (!data.IsOpen()) fds[n++] = {listener.get(), POLLIN, 0};
        if (!control.Wait(fds, n, MsUntil(deadline))) {
            if (final) {
                // Strict: the transfer is not taken as done (an empty
                // download or listing) without its data.
                FtpReply done = std::move(*final);
                throw FtpError("the server ended the transfer without opening a data connection",
                               done.code);
            }
            if (!passive && gotPreliminary)
                throw NetError("no data connection from the server within " +
                               std::to_string(waiter.LimitSeconds()) + " s (" + kTryPassive + ")");
            throw NetError(waiter.LimitText());
        }
        if (fds[0].revents) control.Receive();
        if (n > 1 && fds[1].revents) {
            SocketAddress from;
            from.length = sizeof from.storage;
            UniqueFd s(::accept4(listener.get(), from.Get(), &from.length, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (s.get() < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                    errno == ECONNABORTED)
                    continue;
                throw NetError("Data connection failed: " + SystemReason(errno));
            }
            // Strict: only the server we talk to may deliver or take the
            // data. Anyone else who reached the port is closed unheard.
            if (!from.SameHost(peerAddr)) continue;
            data.Adopt(s.Release());
            deadline = LimitFromNow();
        }
    }
}

std::string FtpSession::Impl::MoveData(Channel& data,
                                       const std::function<void(const char*, size_t)>& receive,
                                       const std::function<size_t(char*, size_t)>& send,
                                       const std::function<void(size_t)>& moved, bool whole) {
    char* buf = Buffer();
    const std::optional<Clock::time_point> deadline =
        whole ? std::optional<Clock::time_point>(LimitFromNow()) : std::nullopt;
    if (!receive) {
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
        for (;;) {
            waiter.ThrowIfWoken();
            const size_t n = send(buf, kBufferSize);
            if (n == 0) break;
            if (!data.Send(buf, n)) return data.LastError();
            sent += static_cast<int64_t>(n);
            report(sent - queued());
        }
        // The queue drains: its progress is shown while it moves (a look
        // every 100 ms, woken by an abort); five seconds without a change
        // leave the rest to the transfer's final reply and its time limit.
        for (int still = 0; taken < sent && still < 50; ++still) {
            pollfd none{data.Fd(), 0, 0};
            waiter.Wait(&none, 1, 100);
            const int64_t before = taken;
            const int64_t q = queued();
            report(sent - q);
            if (q == 0) break;
            if (taken > before) still = 0;
        }
        data.FinishUpload();
        report(sent);
        return "";
    }
    for (;;) {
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

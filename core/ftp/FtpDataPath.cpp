// The data connection's way: passive (EPSV, else PASV) or active (PORT,
// EPRT) set up, and the wait for the connection together with the
// preliminary reply.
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

}  // namespace kelvra

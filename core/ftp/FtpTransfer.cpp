#include <unistd.h>

#include "text/Numbers.h"
#include "ftp/FtpSessionImpl.h"

namespace kelvra {

namespace {

std::string PortArgument(const sockaddr_in& addr) {
    uint32_t ip = ntohl(addr.sin_addr.s_addr);
    uint16_t port = ntohs(addr.sin_port);
    return std::to_string((ip >> 24) & 255) + "," + std::to_string((ip >> 16) & 255) + "," +
           std::to_string((ip >> 8) & 255) + "," + std::to_string(ip & 255) + "," +
           std::to_string(port >> 8) + "," + std::to_string(port & 255);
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

void FtpSession::Impl::Transfer(const std::string& verb, const std::string* arg,
                                std::initializer_list<int> preliminary,
                                const std::function<void(const char*, size_t)>& receive,
                                const std::function<size_t(char*, size_t)>& send,
                                const std::function<void(int64_t)>& announced,
                                const std::function<void(size_t)>& moved) {
    // The listening socket, on the control connection's local address at a
    // port the system picks.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) throw NetError("Data connection failed: " + SystemReason(errno));
    sockaddr_in addr = localAddr;
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 4) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw NetError("Data connection failed: " + SystemReason(errno));

    const std::string portArg = PortArgument(addr);
    Command("PORT", &portArg, {200});
    Send(verb, arg);
    UniqueFd data;
    try {
        data = AwaitDataConnection(listener, preliminary, announced);
    } catch (const FtpError& e) {
        throw FtpError(e.what(), e.code(), Named(verb, arg));
    }
    listener.Reset();

    int dataError = 0;
    try {
        dataError = MoveData(data.get(), receive, send, moved);
    } catch (const NetError&) {
        throw;
    } catch (...) {
        AbandonTransfer(data);
        throw;
    }
    data.Reset();
    FinishTransfer(dataError, Named(verb, arg));
}

UniqueFd FtpSession::Impl::AwaitDataConnection(UniqueFd& listener,
                                               std::initializer_list<int> preliminary,
                                               const std::function<void(int64_t)>& announced) {
    // Wait for both the preliminary reply and the server's data connection,
    // in whichever order they come, watching the control connection all the
    // while: a reply such as 425 there ends the wait with its text.
    bool gotPreliminary = false;
    UniqueFd data;
    while (data.get() < 0 || !gotPreliminary) {
        FtpReply reply;
        if (reader.Next(reply)) {
            if (!gotPreliminary && OneOf(reply.code, preliminary)) {
                gotPreliminary = true;
                if (announced) announced(AnnouncedSize(reply.Text()));
                continue;
            }
            throw FtpError(reply.Text(), reply.code);
        }
        pollfd fds[2];
        int n = 0;
        fds[n++] = {ctrl.get(), POLLIN, 0};
        if (data.get() < 0) fds[n++] = {listener.get(), POLLIN, 0};
        Wait(fds, n);
        if (fds[0].revents) ReceiveControl();
        if (n > 1 && fds[1].revents) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            int s = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                    errno == ECONNABORTED)
                    continue;
                throw NetError("Data connection failed: " + SystemReason(errno));
            }
            // Strict: only the server we talk to may deliver or take the
            // data. Anyone else who reached the port is closed unheard.
            if (from.sin_family != AF_INET || from.sin_addr.s_addr != peerAddr.sin_addr.s_addr) {
                ::close(s);
                continue;
            }
            data.Reset(s);
        }
    }
    return data;
}

int FtpSession::Impl::MoveData(int data, const std::function<void(const char*, size_t)>& receive,
                               const std::function<size_t(char*, size_t)>& send,
                               const std::function<void(size_t)>& moved) {
    char* buf = Buffer();
    if (!receive) {
        for (;;) {
            CheckAborted();
            const size_t n = send(buf, kBufferSize);
            if (n == 0) return 0;
            if (const int err = SendAll(data, buf, n)) return err;
            if (moved) moved(n);
        }
    }
    for (;;) {
        CheckAborted();
        const ssize_t r = ::recv(data, buf, kBufferSize, 0);
        if (r > 0) {
            receive(buf, static_cast<size_t>(r));
            if (moved) moved(static_cast<size_t>(r));
            continue;
        }
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            WaitOne(data, POLLIN);
            continue;
        }
        return errno;
    }
}

void FtpSession::Impl::AbandonTransfer(UniqueFd& data) {
    // A local failure (a file that can't be read or written): reset the data
    // connection, so that the server doesn't take a cut-off upload for a
    // whole one, and take the transfer's final reply off the control
    // connection, so that the next command gets its own.
    linger hard{1, 0};
    setsockopt(data.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    data.Reset();
    try {
        FtpReply reply;
        if (!ReadReply(reply, graceMs) ||
            (OneOf(reply.code, {426, 450}) && !ReadReply(reply, graceMs)))
            CloseControl();
    } catch (const NetError&) {
        CloseControl();
    }
}

void FtpSession::Impl::FinishTransfer(int dataError, const std::string& command) {
    FtpReply reply = ReadReply();
    if (OneOf(reply.code, {426, 450})) {
        // The server reports the transfer as broken off. It follows this
        // with one more reply (226 or 225), which belongs to this transfer.
        // Lenient: many servers never send it, so it is waited for only a
        // while; after that the control connection is given up, since a late
        // reply would otherwise be taken for the next command's.
        FtpError failure(reply.Text(), reply.code, command);
        FtpReply extra;
        try {
            if (!ReadReply(extra, graceMs)) CloseControl();
        } catch (const NetError&) {
            CloseControl();
        }
        throw failure;
    }
    if (!OneOf(reply.code, {225, 226, 250})) throw FtpError(reply.Text(), reply.code, command);
    if (dataError) throw NetError("Data connection lost: " + SystemReason(dataError));
}

}  // namespace kelvra

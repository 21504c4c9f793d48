// The inside of FtpSession shared by its sources (private to ftp/): the
// operations, FtpConnect.cpp and FtpTransfer.cpp. Owned by one session and
// driven by one thread; only aborted and wake are touched from others.
// Failures are those listed in FtpSession.h.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "text/Errors.h"
#include "text/Files.h"
#include "ftp/FtpReply.h"
#include "ftp/FtpSession.h"

namespace kelvra {

using Clock = std::chrono::steady_clock;

inline constexpr int kConnectSeconds = 120;
inline constexpr size_t kBufferSize = 1 << 20;  // one read or write of a transfer

inline constexpr char kNotConnected[] = "Not connected";
inline constexpr char kAborted[] = "Aborted";
inline constexpr char kClosedByServer[] = "Connection closed by the server";

inline bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

inline bool OneOf(int code, std::initializer_list<int> codes) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

struct FtpSession::Impl {
    std::string host;
    int port = 21;
    std::string user, password;
    TraceFn trace;
    TransferType type = TransferType::Ascii;
    int graceMs = 10000;

    UniqueFd ctrl;
    std::atomic<bool> connected{false};
    std::atomic<bool> aborted{false};
    UniqueFd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    FtpReplyReader reader;
    sockaddr_in localAddr{}, peerAddr{};
    std::unique_ptr<char[]> buffer;

    char* Buffer() {
        if (!buffer) buffer.reset(new char[kBufferSize]);
        return buffer.get();
    }

    void CloseControl() noexcept {
        connected = false;
        ctrl.Reset();
        reader = FtpReplyReader();
    }

    void CheckAborted() const {
        if (aborted.load()) throw NetError(kAborted);
    }

    // Waits until one of fds is ready, or timeoutMs passes (-1: no limit).
    // Returns false on time-out. Throws NetError "Aborted" when woken.
    bool Wait(pollfd* fds, int n, int timeoutMs = -1) {
        pollfd all[4];
        for (int i = 0; i < n; ++i) {
            all[i] = fds[i];
            all[i].revents = 0;
        }
        all[n] = {wake.get(), POLLIN, 0};
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            CheckAborted();
            int left = -1;
            if (timeoutMs >= 0) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                Clock::now());
                left = ms.count() < 0 ? 0 : static_cast<int>(ms.count());
            }
            int r = ::poll(all, static_cast<nfds_t>(n + 1), left);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw NetError("Connection lost: " + SystemReason(errno));
            }
            CheckAborted();
            if (all[n].revents) throw NetError(kAborted);
            if (r == 0) return false;
            for (int i = 0; i < n; ++i) fds[i].revents = all[i].revents;
            return true;
        }
    }

    bool WaitOne(int fd, short events, int timeoutMs = -1) {
        pollfd p{fd, events, 0};
        return Wait(&p, 1, timeoutMs);
    }

    void Trace(TraceDirection d, const std::string& line) {
        if (trace) trace(d, line);
    }

    void RequireConnected() const {
        if (!connected.load() || ctrl.get() < 0) throw NetError(kNotConnected);
    }

    // Sends all of data on a non-blocking socket; errors are returned.
    int SendAll(int fd, const char* data, size_t n) {
        while (n > 0) {
            CheckAborted();
            ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    WaitOne(fd, POLLOUT);
                    continue;
                }
                return errno;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
        return 0;
    }

    // Strict: a line break in any part of a command would let the argument
    // add a command of its own, so such a command is refused with
    // InputError before anything is sent or made.
    static void CheckCommand(const std::string& verb, const std::string* arg) {
        if (HasLineBreak(verb) || (arg && HasLineBreak(*arg)))
            throw InputError("Refused to send " + verb + ": its argument holds a line break");
    }

    // Sends "VERB" or "VERB arg" (CheckCommand first).
    void Send(const std::string& verb, const std::string* arg) {
        RequireConnected();
        CheckCommand(verb, arg);
        std::string line = arg ? verb + " " + *arg : verb;
        Trace(TraceDirection::Sent, verb == "PASS" ? std::string("PASS ****") : line);
        line += "\r\n";
        if (int err = SendAll(ctrl.get(), line.data(), line.size()))
            throw NetError("Connection lost: " + SystemReason(err));
    }

    // Reads what the control connection has now; throws when it ended.
    void ReceiveControl() {
        char chunk[16384];
        for (;;) {
            ssize_t r = ::recv(ctrl.get(), chunk, sizeof chunk, 0);
            if (r > 0) {
                reader.Feed(std::string_view(chunk, static_cast<size_t>(r)));
                return;
            }
            if (r == 0) throw NetError(kClosedByServer);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            throw NetError("Connection lost: " + SystemReason(errno));
        }
    }

    // The next reply; false when timeoutMs passed first (-1: no limit).
    bool ReadReply(FtpReply& reply, int timeoutMs = -1) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!reader.Next(reply)) {
            int left = -1;
            if (timeoutMs >= 0) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                Clock::now());
                left = ms.count() < 0 ? 0 : static_cast<int>(ms.count());
            }
            if (!WaitOne(ctrl.get(), POLLIN, left)) return false;
            ReceiveControl();
        }
        return true;
    }

    FtpReply ReadReply() {
        FtpReply reply;
        ReadReply(reply, -1);
        return reply;
    }

    static void Expect(const FtpReply& reply, std::initializer_list<int> codes) {
        if (!OneOf(reply.code, codes)) throw FtpError(reply.Text(), reply.code);
    }

    // The command as an error names it: the verb and its argument. The
    // login's are not named (a refused login says so itself, and the
    // password is never shown).
    static std::string Named(const std::string& verb, const std::string* arg) {
        if (verb == "USER" || verb == "PASS") return {};
        return arg ? verb + " " + *arg : verb;
    }

    FtpReply Command(const std::string& verb, const std::string* arg,
                     std::initializer_list<int> codes) {
        Send(verb, arg);
        FtpReply reply = ReadReply();
        if (!OneOf(reply.code, codes)) throw FtpError(reply.Text(), reply.code, Named(verb, arg));
        return reply;
    }

    // Runs one operation on an open session: a NetError (lost connection,
    // abort, unreadable reply) closes the control connection.
    template <class F>
    auto Guarded(F&& f) {
        RequireConnected();
        try {
            return f();
        } catch (const NetError&) {
            CloseControl();
            throw;
        }
    }

    void ConnectSocket();
    void Login();
    // One transfer over an active data connection. receive gets the bytes
    // of a download or listing; send fills the buffer for an upload and
    // returns how many bytes it put there (0 at the end); moved is told of
    // every chunk that went across.
    void Transfer(const std::string& verb, const std::string* arg,
                  std::initializer_list<int> preliminary,
                  const std::function<void(const char*, size_t)>& receive,
                  const std::function<size_t(char*, size_t)>& send,
                  const std::function<void(int64_t)>& announced,
                  const std::function<void(size_t)>& moved);
    // The parts of Transfer (FtpTransfer.cpp).
    UniqueFd AwaitDataConnection(UniqueFd& listener, std::initializer_list<int> preliminary,
                                 const std::function<void(int64_t)>& announced);
    int MoveData(int data, const std::function<void(const char*, size_t)>& receive,
                 const std::function<size_t(char*, size_t)>& send,
                 const std::function<void(size_t)>& moved);
    void AbandonTransfer(UniqueFd& data);
    void FinishTransfer(int dataError, const std::string& command);
};

}  // namespace kelvra

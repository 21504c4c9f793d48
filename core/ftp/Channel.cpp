/*
 * Runs one connection through its top layer: TCP alone, or TLS once StartTls has put it over the
 * socket. Connect and Adopt first close what was open. Receive turns the layers' non-blocking
 * reads into waits through the shared waiter.
 */
#include "ftp/Channel.h"

#include <sys/socket.h>

#include "text/Errors.h"

namespace kelvra {

// A passed deadline must give 0, not a negative number, since Waiter::Wait takes -1 as the whole
// limit. The cap of 1,000,000,000 keeps the cast within int.
int MsUntil(SteadyClock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (ms.count() <= 0) return 0;
    return ms.count() > 1000LL * 1000 * 1000 ? 1000 * 1000 * 1000 : static_cast<int>(ms.count());
}

// ---- Channel: the stack of layers and its waits ---------------------------

bool Channel::Connect(const SocketAddress& address, SteadyClock::time_point deadline,
                      const std::string& timedOut) {
    Close();
    bool pending = false;
    if (!tcp_.Start(address, pending)) return false;
    if (pending) {
        pollfd p{tcp_.Fd(), POLLOUT, 0};
        if (!waiter_.Wait(&p, 1, MsUntil(deadline))) {
            Close();
            throw NetError(timedOut);
        }
    }
    return tcp_.Done();
}

void Channel::Adopt(int fd) {
    Close();
    tcp_.Adopt(fd);
}

void Channel::StartTls(TlsClient& tls, bool control) {
    tls_ = std::make_unique<TlsTransport>(waiter_, tcp_);
    tls_->Handshake(tls, control);
}

long Channel::ReceiveNow(char* buffer, size_t capacity) { return Top().ReceiveNow(buffer, capacity); }

long Channel::Receive(char* buffer, size_t capacity,
                      std::optional<SteadyClock::time_point> deadline) {
    Transport& top = Top();
    for (;;) {
        // Checked before each read, so a wake-up is noticed even while data keeps arriving and no
        // wait takes place.
        waiter_.ThrowIfWoken();
        long r = top.ReceiveNow(buffer, capacity);
        if (r != -2) return r;
        // TLS may want to write (renegotiation); it says so through the
        // error, and POLLIN then still wakes us once the peer answered.
        if (!deadline) {
            waiter_.WaitFor(top.Fd(), POLLIN);
            continue;
        }
        pollfd p{top.Fd(), POLLIN, 0};
        if (!waiter_.Wait(&p, 1, MsUntil(*deadline))) throw NetError(waiter_.LimitText());
    }
}

bool Channel::Buffered() const { return tls_ && tls_->Buffered(); }

bool Channel::Send(const char* data, size_t n) { return Top().Send(data, n); }

long Channel::SendFile(int file, size_t n, int& fileError) {
    // Bytes sent straight from the file by the kernel would bypass the encryption.
    return tls_ ? -3 : tcp_.SendFile(file, n, fileError);
}

void Channel::FinishUpload() {
    if (tls_) {
        tls_->End();
        tcp_.ShutWrite();
        char rest[4096];
        // Closing a socket with unread bytes can make TCP send a reset, which may cost the server
        // the end of the upload. A failure ends the loop as well.
        while (Receive(rest, sizeof rest) > 0) {
        }
    }
    Close();
}

void Channel::EndTls() noexcept {
    if (tls_) tls_->End();
}

void Channel::Reset() noexcept {
    tls_.reset();
    tcp_.Reset();
}

void Channel::Close() noexcept {
    // TLS goes first, as it works over the socket that tcp_ holds.
    tls_.reset();
    tcp_.Close();
}

SocketAddress Channel::LocalAddress() const {
    SocketAddress a;
    a.length = sizeof a.storage;
    // A length of 0 marks an address that could not be had.
    if (getsockname(tcp_.Fd(), a.Get(), &a.length) != 0) a.length = 0;
    return a;
}

SocketAddress Channel::PeerAddress() const {
    SocketAddress a;
    a.length = sizeof a.storage;
    if (getpeername(tcp_.Fd(), a.Get(), &a.length) != 0) a.length = 0;
    return a;
}

}  // namespace kelvra

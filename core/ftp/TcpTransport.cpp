// The TCP layer: a non-blocking socket's connect, reads and writes.
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>

#include <cerrno>

#include "ftp/Channel.h"
#include "ftp/Transport.h"
#include "text/Errors.h"

namespace kelvra {

bool TcpTransport::Start(const SocketAddress& address, bool& pending) {
    Close();
    pending = false;
    int s = ::socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        lastError_ = SystemReason(errno);
        return false;
    }
    // The member owns the socket before connect is tried, so Close() on the failure path releases
    // it.
    fd_.Reset(s);
    int rc = ::connect(s, address.Get(), address.length);
    if (rc != 0 && errno != EINPROGRESS) {
        // The reason is taken before Close(), which may overwrite errno.
        lastError_ = SystemReason(errno);
        Close();
        return false;
    }
    // A connect that finishes at once gives rc 0 and pending false; EINPROGRESS gives true, and
    // the outcome is then read by Done().
    pending = rc != 0;
    return true;
}

bool TcpTransport::Done() {
    int err = 0;
    socklen_t len = sizeof err;
    // A non-blocking connect leaves its result in SO_ERROR. Read before the socket is writable, it
    // would be 0 and pass an unfinished connection off as made.
    getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        lastError_ = SystemReason(err);
        Close();
        return false;
    }
    // Small writes go out at once instead of being held until earlier data is acknowledged.
    int one = 1;
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void TcpTransport::Adopt(int fd) { fd_.Reset(fd); }

long TcpTransport::ReceiveNow(char* buffer, size_t capacity) {
    for (;;) {
        ssize_t r = ::recv(fd_.get(), buffer, capacity, 0);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
        lastError_ = SystemReason(errno);
        return -1;
    }
}

bool TcpTransport::Send(const char* data, size_t n) {
    while (n > 0) {
        // Checked on every round, so a wake-up ends a long send even if the socket never fills.
        waiter_.ThrowIfWoken();
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        ssize_t w = ::send(fd_.get(), data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waiter_.WaitFor(fd_.get(), POLLOUT);
                continue;
            }
            lastError_ = SystemReason(errno);
            return false;
        }
        // A send may be partial: if 4000 of 10000 bytes are taken, the next round offers the other
        // 6000.
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

long TcpTransport::SendFile(int file, size_t n, int& fileError) {
    for (;;) {
        waiter_.ThrowIfWoken();
        // The null offset makes the kernel use and advance the file's own position, so reading can
        // take over at the right byte after -3. The count may be below n.
        const ssize_t w = ::sendfile(fd_.get(), file, nullptr, n);
        if (w >= 0) return static_cast<long>(w);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waiter_.WaitFor(fd_.get(), POLLOUT);
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return -3;
        if (errno == EIO || errno == ENXIO) {
            fileError = errno;
            return -2;
        }
        lastError_ = SystemReason(errno);
        return -1;
    }
}

void TcpTransport::ShutWrite() noexcept {
    if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_WR);
}

void TcpTransport::Reset() noexcept {
    if (fd_.get() >= 0) {
        // Lingering switched on with zero seconds makes the close discard unsent data and send a
        // reset, so it must be set before Close().
        linger hard{1, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    Close();
}

void TcpTransport::Close() noexcept { fd_.Reset(); }

}  // namespace kelvra

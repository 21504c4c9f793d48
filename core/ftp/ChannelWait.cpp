// The channel's waits and addresses: Waiter (time limit, wake-up), the
// socket address and the resolver on a thread of its own.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "ftp/Channel.h"
#include "text/Errors.h"
#include "text/Files.h"

namespace kelvra {

namespace {

const char kAborted[] = "Aborted";

// The result of one getaddrinfo call, made on a thread of its own so that a
// slow resolver can be given up on (time limit, Abort) without waiting.
struct Resolution {
    // Guards done, rc and addresses, which the resolving thread fills in and ResolveHost reads.
    // The ready descriptor only ends the poll; done decides whether the answer is there.
    std::mutex mutex;
    bool done = false;
    int rc = 0;
    std::vector<SocketAddress> addresses;
    UniqueFd ready{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// Holds its own reference to the Resolution and its own copy of the host name, as ResolveHost may
// throw while getaddrinfo still blocks. Whichever of the two lets go last closes the eventfd.
void ResolveOnThread(std::shared_ptr<Resolution> r, std::string host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list an address once per type, and the caller would
    // try it several times over.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    std::vector<SocketAddress> addresses;
    if (rc == 0) {
        for (addrinfo* a = list; a; a = a->ai_next) {
            // The size test bounds the copy below. Families that SetPort can't handle are dropped,
            // so the list can end up empty although rc is 0.
            if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
                a->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            SocketAddress s;
            std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
            s.length = a->ai_addrlen;
            addresses.push_back(s);
        }
        freeaddrinfo(list);
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    r->done = true;
    r->rc = rc;
    r->addresses = std::move(addresses);
    uint64_t one = 1;
    if (write(r->ready.get(), &one, sizeof one) < 0) { /* the waiter looks at done too */ }
}

}  // namespace

// ---- Waiter --------------------------------------------------------------

Waiter::Waiter() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_.get() < 0) throw NetError("Cannot create an event: " + SystemReason(errno));
}

Waiter::~Waiter() = default;

std::string Waiter::LimitText() const {
    return "No answer from the server within " + std::to_string(limitSeconds_) + " seconds";
}

void Waiter::Wake() noexcept {
    woken_ = true;
    uint64_t one = 1;
    if (write(wakeFd_.get(), &one, sizeof one) < 0) { /* the flag alone still stops it */ }
}

// Makes the Waiter usable again after Wake. Clearing the flag is not enough: an eventfd left with
// a count stays readable, and the next Wait would throw Aborted at once. The descriptor is
// non-blocking, so the read after the one that zeroes the count fails and ends the loop.
void Waiter::Rearm() noexcept {
    woken_ = false;
    uint64_t drained;
    while (read(wakeFd_.get(), &drained, sizeof drained) > 0) {
    }
}

void Waiter::ThrowIfWoken() const {
    if (woken_.load()) throw NetError(kAborted);
}

// Polls the caller's descriptors plus the wake-up one in the slot after them, so n may be at most
// 7. Returns true with revents filled in, false when the time passed, and throws when woken or
// when poll fails. On false the caller's revents are left as they were.
bool Waiter::Wait(pollfd* fds, int n, int timeoutMs) {
    pollfd all[8];
    for (int i = 0; i < n; ++i) {
        all[i] = fds[i];
        all[i].revents = 0;
    }
    all[n] = {wakeFd_.get(), POLLIN, 0};
    // The cap keeps the product within an int: 2000000 seconds give 2000000000 ms, below the limit
    // of 2147483647, and longer limits are cut to that.
    if (timeoutMs < 0) timeoutMs = limitSeconds_ > 2000000 ? 2000000000 : limitSeconds_ * 1000;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ThrowIfWoken();
        int r = ::poll(all, static_cast<nfds_t>(n + 1), MsUntil(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw NetError("Connection lost: " + SystemReason(errno));
        }
        // An abort wins over ready descriptors and over a timeout, so it is looked at before r.
        // The flag also covers a Wake whose write to the eventfd failed.
        ThrowIfWoken();
        if (all[n].revents) throw NetError(kAborted);
        if (r == 0) return false;
        for (int i = 0; i < n; ++i) fds[i].revents = all[i].revents;
        return true;
    }
}

void Waiter::WaitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    if (!Wait(&p, 1)) throw NetError(LimitText());
}

// ---- addresses -----------------------------------------------------------

int SocketAddress::Port() const {
    if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (Family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

void SocketAddress::SetPort(int port) {
    if (Family() == AF_INET)
        reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(static_cast<uint16_t>(port));
    else if (Family() == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(static_cast<uint16_t>(port));
}

std::string SocketAddress::Host() const {
    char text[INET6_ADDRSTRLEN] = "";
    if (Family() == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    else if (Family() == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text,
                  sizeof text);
    return text;
}

// Leaves the ports out, since a server's data connection may come from another port than its
// control connection. Addresses of different families never match.
bool SocketAddress::SameHost(const SocketAddress& other) const {
    if (Family() != other.Family()) return false;
    if (Family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&other.storage)->sin_addr.s_addr;
    if (Family() == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&other.storage)->sin6_addr,
                           sizeof(in6_addr)) == 0;
    return false;
}

std::vector<SocketAddress> ResolveHost(const std::string& host, int port, Waiter& waiter,
                                       SteadyClock::time_point deadline) {
    auto r = std::make_shared<Resolution>();
    if (r->ready.get() < 0) throw NetError("Cannot resolve " + host + ": " + SystemReason(errno));
    std::thread(ResolveOnThread, r, host).detach();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            if (r->done) break;
        }
        pollfd p{r->ready.get(), POLLIN, 0};
        if (!waiter.Wait(&p, 1, MsUntil(deadline)) && MsUntil(deadline) == 0)
            throw NetError("Cannot connect to " + host + ":" + std::to_string(port) +
                           ": no answer within " + std::to_string(waiter.LimitSeconds()) +
                           " seconds");
    }
    if (r->rc == EAI_NONAME || r->rc == EAI_NODATA || r->rc == EAI_ADDRFAMILY || r->rc == EAI_FAIL ||
        (r->rc == 0 && r->addresses.empty()))
        throw NetError("Host not found: " + host);
    if (r->rc != 0) throw NetError("Cannot resolve " + host + ": " + gai_strerror(r->rc));
    // getaddrinfo was given no service, so the ports are still 0. The mutex is no longer needed:
    // done was seen under it, and the thread fills the list in the same locked block that sets
    // done.
    for (SocketAddress& a : r->addresses) a.SetPort(port);
    return r->addresses;
}

}  // namespace kelvra

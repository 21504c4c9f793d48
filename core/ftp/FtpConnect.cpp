#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>

#include <mutex>
#include <thread>
#include <vector>

#include "ftp/FtpSessionImpl.h"

namespace kelvra {

namespace {

// The result of one getaddrinfo call, run on its own thread so that a slow
// resolver can be given up on (time limit, Abort) without waiting for it.
struct Resolution {
    std::mutex mutex;
    bool done = false;
    int rc = 0;
    std::vector<sockaddr_in> addresses;
    bool anyFamilyFound = false;
    UniqueFd ready{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

void ResolveOnThread(std::shared_ptr<Resolution> r, std::string host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    std::vector<sockaddr_in> addresses;
    bool anyFamily = false;
    if (rc == 0) {
        for (addrinfo* a = list; a; a = a->ai_next)
            if (a->ai_family == AF_INET)
                addresses.push_back(*reinterpret_cast<sockaddr_in*>(a->ai_addr));
        freeaddrinfo(list);
    } else if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
        // Tell "no such host" from "a host with IPv6 addresses only".
        hints.ai_family = AF_UNSPEC;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
            anyFamily = true;
            freeaddrinfo(list);
        }
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    r->done = true;
    r->rc = rc;
    r->addresses = std::move(addresses);
    r->anyFamilyFound = anyFamily;
    uint64_t one = 1;
    if (write(r->ready.get(), &one, sizeof one) < 0) { /* the waiter polls done too */ }
}

}  // namespace

void FtpSession::Impl::ConnectSocket() {
    if (port < 1 || port > 65535) throw NetError("Invalid port: " + std::to_string(port));
    auto deadline = Clock::now() + std::chrono::seconds(kConnectSeconds);
    auto msLeft = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return ms.count() < 0 ? 0 : static_cast<int>(ms.count());
    };
    const std::string where = host + ":" + std::to_string(port);
    const std::string timedOut =
        "Cannot connect to " + where + ": no answer within " + std::to_string(kConnectSeconds) +
        " seconds";

    auto resolution = std::make_shared<Resolution>();
    if (resolution->ready.get() < 0) throw NetError("Cannot resolve " + host + ": " + SystemReason(errno));
    std::thread(ResolveOnThread, resolution, host).detach();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(resolution->mutex);
            if (resolution->done) break;
        }
        if (!WaitOne(resolution->ready.get(), POLLIN, msLeft()) && msLeft() == 0)
            throw NetError(timedOut);
    }
    if (resolution->rc != 0) {
        int rc = resolution->rc;
        if (resolution->anyFamilyFound) throw NetError("Host " + host + " has no IPv4 address");
        if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY || rc == EAI_FAIL)
            throw NetError("Host not found: " + host);
        throw NetError("Cannot resolve " + host + ": " + gai_strerror(rc));
    }
    if (resolution->addresses.empty()) throw NetError("Host " + host + " has no IPv4 address");

    int lastError = 0;
    for (sockaddr_in addr : resolution->addresses) {
        addr.sin_port = htons(static_cast<uint16_t>(port));
        UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (s.get() < 0) throw NetError("Cannot connect to " + where + ": " + SystemReason(errno));
        int rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno != EINPROGRESS) {
            lastError = errno;
            continue;
        }
        if (rc != 0) {
            if (!WaitOne(s.get(), POLLOUT, msLeft())) throw NetError(timedOut);
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                lastError = err;
                continue;
            }
        }
        int one = 1;
        setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        socklen_t len = sizeof localAddr;
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&localAddr), &len);
        len = sizeof peerAddr;
        getpeername(s.get(), reinterpret_cast<sockaddr*>(&peerAddr), &len);
        ctrl = std::move(s);
        reader = FtpReplyReader();
        reader.SetLineHook([this](const std::string& line) { Trace(TraceDirection::Received, line); });
        connected = true;
        return;
    }
    throw NetError("Cannot connect to " + where + ": " + SystemReason(lastError));
}

void FtpSession::Impl::Login() {
    Expect(ReadReply(), {220});
    FtpReply reply = Command("USER", &user, {230, 331});
    if (reply.code == 331) Command("PASS", &password, {230});
    const std::string t = type == TransferType::Binary ? "I" : "A";
    Command("TYPE", &t, {200});
    // The answer to SYST is not used; 500 from servers that don't know it.
    Command("SYST", nullptr, {200, 215, 500});
}

}  // namespace kelvra

// Transport: one layer of a connection's byte stream (plain TCP, or TLS over
// it) under one interface, so that a connection is a stack of layers and a
// protocol above sees only bytes. One thread drives a layer; the Waiter it
// waits through may be woken from another. A failed send or receive returns
// its failure (LastError); a passed limit or a wake-up throws NetError.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "text/Files.h"  // UniqueFd

struct ssl_st;

namespace kelvra {

class Waiter;
class TlsClient;
struct SocketAddress;

class Transport {
public:
    virtual ~Transport() = default;

    // Reads without waiting: the byte count, 0 at the end of the stream, -1
    // on failure (LastError()), -2 when nothing is there yet.
    virtual long ReceiveNow(char* buffer, size_t capacity) = 0;
    // Sends all of data, waiting while the peer can't take more. False on
    // failure (LastError()).
    virtual bool Send(const char* data, size_t n) = 0;
    // Whether bytes are already read and waiting inside the layer, which a
    // poll of the descriptor won't tell.
    virtual bool Buffered() const = 0;
    // The layer's own orderly end (TLS close_notify); the layers below stay.
    virtual void End() noexcept = 0;
    virtual void Close() noexcept = 0;
    // The descriptor the stack's waits watch.
    virtual int Fd() const = 0;
    const std::string& LastError() const { return lastError_; }

protected:
    std::string lastError_;
};

// The bottom layer: a non-blocking TCP socket of either family.
class TcpTransport final : public Transport {
public:
    explicit TcpTransport(Waiter& waiter) : waiter_(waiter) {}
    ~TcpTransport() override { Close(); }
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    // Starts the connection to address; false with LastError() when the
    // system refuses it at once. Done() finishes it once the socket is
    // writable: false with LastError() when it failed.
    bool Start(const SocketAddress& address, bool& pending);
    bool Done();
    // Takes a connected non-blocking socket (one accepted).
    void Adopt(int fd);
    // No orderly end: the peer sees a reset.
    void Reset() noexcept;
    // Our write side shut: the peer reads the end of the stream.
    void ShutWrite() noexcept;

    long ReceiveNow(char* buffer, size_t capacity) override;
    bool Send(const char* data, size_t n) override;
    // Up to n bytes of file (from its offset, which moves on) sent by the
    // kernel, with no copy through this process: the bytes sent (0: the
    // file ended), -1 on the connection's failure (LastError()), -3 when the
    // system can't send from that file (send it by reading), and for a
    // failed read of the file -2 with errno kept in fileError.
    long SendFile(int file, size_t n, int& fileError);
    bool Buffered() const override { return false; }
    void End() noexcept override {}
    void Close() noexcept override;
    int Fd() const override { return fd_.get(); }

private:
    Waiter& waiter_;
    UniqueFd fd_;
};

// TLS (OpenSSL 3) as a client over the TCP layer's descriptor.
class TlsTransport final : public Transport {
public:
    TlsTransport(Waiter& waiter, TcpTransport& lower) : waiter_(waiter), lower_(lower) {}
    ~TlsTransport() override { Close(); }
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    // The handshake, resuming tls's control session when this is a data
    // connection. Throws NetError "TLS handshake failed: REASON" or the
    // certificate's failure.
    void Handshake(TlsClient& tls, bool control);

    long ReceiveNow(char* buffer, size_t capacity) override;
    bool Send(const char* data, size_t n) override;
    bool Buffered() const override;
    // close_notify: a TLS connection freed without one has its sessions
    // marked as not to be resumed.
    void End() noexcept override;
    void Close() noexcept override;
    int Fd() const override { return lower_.Fd(); }

private:
    // One step of TLS: waits as OpenSSL asks and returns true to retry, or
    // false with LastError() set.
    bool Retry(int result, const char* what);

    // One read of the socket's worth of records, decrypted into buffer.
    long ReadRecords(char* buffer, size_t capacity);

    Waiter& waiter_;
    TcpTransport& lower_;
    ssl_st* ssl_ = nullptr;
    // The end or failure met after records already given: the next
    // ReceiveNow's result.
    std::optional<long> held_;
};

}  // namespace kelvra

// The exceptions that carry every failure of the engine to the front ends.
// Each holds the text a user sees; core/ never shows anything itself.
// They are plain values: copyable, thread-agnostic, and never thrown from a
// destructor.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvra {

// Base of every failure the engine reports.
class KelvraError : public std::runtime_error {
public:
    explicit KelvraError(const std::string& message) : std::runtime_error(message) {}
};

// The server refused what was asked: the neutral kind the engine acts on
// (an entry fails, a folder counts as not there, a refused deletion as
// done where it may be). The message is the server's own text; request()
// is what it answered with its argument ("CWD /www/img/"), empty when not
// known; the front ends put it before the message. A backend throws its
// own kind derived from this one.
// kind() is what the backend read the refusal as: NotFound may also be a
// refusal for want of rights (FTP's 550 says either), Unsupported a server
// that doesn't do what was asked at all.
class RemoteRefused : public KelvraError {
public:
    enum class Kind { Refused, NotFound, Unsupported };
    explicit RemoteRefused(const std::string& serverText, std::string request = {},
                           Kind kind = Kind::Refused)
        : KelvraError(serverText), request_(std::move(request)), kind_(kind) {}
    const std::string& request() const { return request_; }
    Kind kind() const { return kind_; }

private:
    std::string request_;
    Kind kind_;
};

// A local file that can't be read, written, created or deleted; the message
// names the path and the system's reason.
class FileError : public KelvraError {
public:
    FileError(const std::string& path, const std::string& reason)
        : KelvraError(path + ": " + reason), path_(path) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A network failure, the neutral kind for a connection that is gone or
// never stood: unknown host, refused or lost connection, time-out, not
// connected, aborted, a reply or listing over its limit.
class NetError : public KelvraError {
public:
    explicit NetError(const std::string& message) : KelvraError(message) {}
};

// A connection that stood and was lost: closed or reset by the server or
// the network, or ended by the server in so many words (FTP's 421). Each
// backend maps its own signs of it onto this kind; the engine logs in again
// and repeats the step where its Retries allow (remote/Reconnect.h). Never
// an abort, a time limit or a connection that was never made.
class ConnectionLost : public NetError {
public:
    explicit ConnectionLost(const std::string& message) : NetError(message) {}
};

// A server listing that can't be read; the message names the folder and line.
class ListingError : public KelvraError {
public:
    explicit ListingError(const std::string& message) : KelvraError(message) {}
};

// Outside input refused because it could do harm (a line break inside a
// path that would add a command of its own); the message says what was
// refused and why.
class InputError : public KelvraError {
public:
    explicit InputError(const std::string& message) : KelvraError(message) {}
};

// A failure the user has to fix in what they asked for (an empty local root,
// a bad option).
class UsageError : public KelvraError {
public:
    explicit UsageError(const std::string& message) : KelvraError(message) {}
};

// The message of e as the front ends show it: for a refusal that knows
// its request, the command and its target first ("CWD /www/img/: Failed to
// change directory."). Nothing here fails but memory.
std::string ShownMessage(const std::exception& e);

// The system's reason for the errno value, as strerror gives it.
std::string SystemReason(int errnum);

}  // namespace kelvra

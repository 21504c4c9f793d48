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

// A negative or unexpected FTP reply; the message is the reply's text.
// command() is the command it answered with its argument ("CWD /www/img/"),
// empty when not known; the front ends put it before the message.
class FtpError : public KelvraError {
public:
    explicit FtpError(const std::string& replyText, int code = 0, std::string command = {})
        : KelvraError(replyText), code_(code), command_(std::move(command)) {}
    int code() const { return code_; }
    const std::string& command() const { return command_; }

private:
    int code_;
    std::string command_;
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

// A network failure: unknown host, refused or lost connection, time-out,
// not connected, aborted.
class NetError : public KelvraError {
public:
    explicit NetError(const std::string& message) : KelvraError(message) {}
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

// The message of e as the front ends show it: for an FtpError that knows
// its command, the command and its target first ("CWD /www/img/: Failed to
// change directory."). Nothing here fails but memory.
std::string ShownMessage(const std::exception& e);

// The system's reason for the errno value, as strerror gives it.
std::string SystemReason(int errnum);

}  // namespace kelvra

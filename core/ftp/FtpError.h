// FtpError: the FTP backend's refusal, a negative or unexpected reply as a
// RemoteRefused with its code and the command it answered. A plain value:
// copyable, thread-agnostic; constructing one never fails but for memory.
#pragma once

#include <string>

#include "text/Errors.h"

namespace kelvra {

// A negative or unexpected FTP reply, the FTP backend's refusal; the
// message is the reply's text and code() its code. command() is the
// command it answered, as request(). 550 reads as NotFound; 500, 502 and
// 504 (unknown, not implemented, not for that argument) as Unsupported.
class FtpError : public RemoteRefused {
public:
    explicit FtpError(const std::string& replyText, int code = 0, std::string command = {})
        : RemoteRefused(replyText, std::move(command), KindOf(code)), code_(code) {}
    int code() const { return code_; }
    const std::string& command() const { return request(); }

private:
    static Kind KindOf(int code) {
        if (code == 550) return Kind::NotFound;
        if (code == 500 || code == 502 || code == 504) return Kind::Unsupported;
        return Kind::Refused;
    }
    int code_;
};

}  // namespace kelvra

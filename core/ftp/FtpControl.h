// FtpControl: the command/reply layer of an FTP control connection (private
// to ftp/), over the channel it owns: command lines checked, traced and sent,
// replies read whole within the time limit, the late PORT reply passed over.
// Owned by one session and driven by one thread. A refused command line is
// an InputError before anything is sent; a lost connection, the limit or an
// unreadable reply a NetError; a refused late PORT its FtpError.
#pragma once

#include <poll.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "ftp/Channel.h"
#include "ftp/FtpReply.h"
#include "ftp/FtpSession.h"

namespace kelvra {

inline bool OneOf(int code, std::initializer_list<int> codes) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

class FtpControl {
public:
    // trace gets every line sent (the password as "PASS ****") and read;
    // giveUp closes the session's control connection when a late PORT
    // reply refuses, as what else the server owes is then unknown.
    FtpControl(Waiter& waiter, std::function<void(TraceDirection, const std::string&)> trace,
               std::function<void()> giveUp);
    FtpControl(const FtpControl&) = delete;
    FtpControl& operator=(const FtpControl&) = delete;

    Channel& Link() { return channel_; }
    FtpReplyReader& Reader() { return reader_; }

    // A new connection stands: its replies start from nothing.
    void Restart();
    // Closes the connection and forgets what was read and owed.
    void Close() noexcept;

    struct Line {
        std::string verb;
        const std::string* arg;  // nullptr: the verb alone
    };
    // Strict: a line break in any part of a command would let the argument
    // add a command of its own, and a line longer than servers take gets
    // more replies than one (kMaxCommandBytes), so such a command is
    // refused with InputError before anything is sent or made.
    static void CheckCommand(const std::string& verb, const std::string* arg);
    // The command as an error names it: the verb and its argument. The
    // login's are not named (a refused login says so itself, and the
    // password is never shown).
    static std::string Named(const std::string& verb, const std::string* arg);
    static void Expect(const FtpReply& reply, std::initializer_list<int> codes);

    // Sends the commands in one write, each "VERB" or "VERB arg"; every one
    // passes CheckCommand before any is sent.
    void Send(const std::vector<Line>& commands);

    // Reads what the connection has now; throws when it ended.
    void Receive();
    // Takes what the connection has received by now, without waiting: TLS
    // 1.3 tickets the server sent since the last reply, which the next data
    // connection is to resume. An end or a failure is left to the next read
    // of a reply.
    void TakeArrived();
    // Waits for the connection (and the others in fds after it); false when
    // timeoutMs passed (-1: the limit, which throws instead).
    bool Wait(pollfd* fds, int n, int timeoutMs);
    // The oldest complete reply, false when none is there. A late PORT
    // reply is taken here: 200 is passed over, a refusal thrown as the
    // PORT's FtpError once giveUp has run.
    bool TakeReply(FtpReply& reply);
    // The next reply, whole within timeoutMs; false when that passed first
    // (-1: the time limit, whose passing throws). The limit is the reply's,
    // not each wait's: a server that drips a reply byte by byte is not
    // waited on for longer.
    bool ReadReply(FtpReply& reply, int timeoutMs);
    FtpReply ReadReply();

    // A PORT or EPRT, named, whose reply is still to come after the
    // preliminary reply of the transfer behind it (pyftpdlib answers PORT
    // only once it has connected).
    void ExpectLatePortReply(std::string named) { latePortReply_ = std::move(named); }
    bool LatePortReplyDue() const { return !latePortReply_.empty(); }

    // Whether a whole reply has been read and not yet taken.
    bool ReplyWaiting() const { return reader_.FirstCode() != 0; }
    // Notices, without waiting, a connection that the server has closed
    // since the last exchange (often after its idle limit, with a 421
    // first): the reason, or nothing while it stands.
    std::optional<std::string> ClosedByServer();

private:
    Waiter& waiter_;
    std::function<void(TraceDirection, const std::string&)> trace_;
    std::function<void()> giveUp_;
    Channel channel_;
    FtpReplyReader reader_;
    std::string latePortReply_;  // empty when none is due
};

}  // namespace kelvra

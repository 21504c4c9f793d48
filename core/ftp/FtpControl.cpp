/*
 * Turns commands into lines on the control connection and the bytes that come back into replies.
 * Send checks, traces and writes; Receive and TakeArrived feed the reader, and TakeReply takes
 * whole replies from it, which ReadReply repeats until one is there or the time is up. Restart
 * must run for a new connection before its first reply is read, as it sets the hook that traces
 * received lines. A PORT reply still owed is remembered in latePortReply_ and settled in
 * TakeReply.
 */
#include "ftp/FtpControl.h"

#include <utility>

#include "text/Errors.h"

namespace kelvra {

namespace {

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

const char kClosedByServer[] = "Connection closed by the server";

}  // namespace

FtpControl::FtpControl(Waiter& waiter,
                       std::function<void(TraceDirection, const std::string&)> trace,
                       std::function<void()> giveUp)
    : waiter_(waiter), trace_(std::move(trace)), giveUp_(std::move(giveUp)), channel_(waiter) {}

void FtpControl::Restart() {
    reader_ = FtpReplyReader();
    reader_.SetLineHook([this](const std::string& line) { trace_(TraceDirection::Received, line); });
    latePortReply_.clear();
}

void FtpControl::Close() noexcept {
    channel_.Close();
    reader_ = FtpReplyReader();
    latePortReply_.clear();
}

void FtpControl::CheckCommand(const std::string& verb, const std::string* arg) {
    if (HasLineBreak(verb) || (arg && HasLineBreak(*arg)))
        throw InputError("Refused to send " + verb + ": its argument holds a line break");
    // The length reported is verb, space and argument without the line end: RETR with a.txt is 4 +
    // 1 + 5 = 10 bytes.
    if (!CommandFits(verb, arg ? std::string_view(*arg) : std::string_view()))
        throw InputError("Refused to send " + verb + ": the command would be " +
                         std::to_string(verb.size() + 1 + (arg ? arg->size() : 0)) +
                         " bytes long, more than the " + std::to_string(kMaxCommandBytes) +
                         " servers take (shorten the path)");
}

std::string FtpControl::Named(const std::string& verb, const std::string* arg) {
    if (verb == "USER" || verb == "PASS") return {};
    return arg ? verb + " " + *arg : verb;
}

void FtpControl::Expect(const FtpReply& reply, std::initializer_list<int> codes) {
    if (!OneOf(reply.code, codes)) throw FtpError(reply.Text(), reply.code);
}

void FtpControl::Send(const std::vector<Line>& commands) {
    for (const Line& c : commands) CheckCommand(c.verb, c.arg);
    std::string bytes;
    for (const Line& c : commands) {
        std::string line = c.arg ? c.verb + " " + *c.arg : c.verb;
        trace_(TraceDirection::Sent, c.verb == "PASS" ? std::string("PASS ****") : line);
        bytes += line + "\r\n";
    }
    if (!channel_.Send(bytes.data(), bytes.size()))
        throw ConnectionLost("Connection lost: " + channel_.LastError());
}

void FtpControl::Receive() {
    char chunk[16384];
    long r = channel_.ReceiveNow(chunk, sizeof chunk);
    if (r > 0) {
        reader_.Feed(std::string_view(chunk, static_cast<size_t>(r)));
        return;
    }
    if (r == 0) throw ConnectionLost(kClosedByServer);
    // A result of -2 passes through without an error: nothing was fed, and ReadReply goes back to
    // waiting.
    if (r == -1) throw ConnectionLost("Connection lost: " + channel_.LastError());
}

void FtpControl::TakeArrived() {
    for (;;) {
        pollfd p{channel_.Fd(), POLLIN, 0};
        if (!channel_.Buffered() && !waiter_.Wait(&p, 1, 0)) return;
        char chunk[16384];
        long r = channel_.ReceiveNow(chunk, sizeof chunk);
        if (r <= 0) return;
        reader_.Feed(std::string_view(chunk, static_cast<size_t>(r)));
    }
}

bool FtpControl::Wait(pollfd* fds, int n, int timeoutMs) {
    // Bytes the channel already holds don't show in poll, so waiting could stall with a reply at
    // hand. fds[0] must therefore be the control connection; the others are reported as not ready
    // until the buffer is empty.
    if (channel_.Buffered()) {
        for (int i = 0; i < n; ++i) fds[i].revents = 0;
        fds[0].revents = POLLIN;
        return true;
    }
    if (waiter_.Wait(fds, n, timeoutMs)) return true;
    if (timeoutMs < 0) throw NetError(waiter_.LimitText());
    return false;
}

bool FtpControl::TakeReply(FtpReply& reply) {
    while (reader_.Next(reply)) {
        // With a PORT reply owed, the replies 150, 200, 226 come out as 150 and 226: the 200 is
        // taken as PORT's and skipped. A code of 400 or more is taken as its refusal, and other
        // codes pass through.
        if (latePortReply_.empty() || (reply.code != 200 && reply.code < 400)) return true;
        const std::string port = std::move(latePortReply_);
        latePortReply_.clear();
        if (reply.code == 200) continue;
        // The name was moved to a local first, as closing the connection through Close clears
        // latePortReply_ and the error still needs it.
        giveUp_();
        throw FtpError(reply.Text(), reply.code, port);
    }
    return false;
}

bool FtpControl::ReadReply(FtpReply& reply, int timeoutMs) {
    const SteadyClock::time_point deadline =
        timeoutMs < 0 ? SteadyClock::now() + std::chrono::seconds(waiter_.LimitSeconds())
                      : SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!TakeReply(reply)) {
        pollfd p{channel_.Fd(), POLLIN, 0};
        if (!Wait(&p, 1, MsUntil(deadline))) {
            if (timeoutMs < 0) throw NetError(waiter_.LimitText());
            return false;
        }
        Receive();
    }
    return true;
}

FtpReply FtpControl::ReadReply() {
    FtpReply reply;
    ReadReply(reply, -1);
    return reply;
}

std::optional<std::string> FtpControl::ClosedByServer() {
    for (;;) {
        pollfd p{channel_.Fd(), POLLIN, 0};
        if (!channel_.Buffered() && !waiter_.Wait(&p, 1, 0)) break;
        char chunk[4096];
        long r = channel_.ReceiveNow(chunk, sizeof chunk);
        if (r == -2) break;
        if (r <= 0) return r == 0 ? std::string("the server closed the connection") : channel_.LastError();
        reader_.Feed(std::string_view(chunk, static_cast<size_t>(r)));
    }
    // A 421 can be there while the connection still stands, and counts as closed too. It is taken
    // out of the reader, whereas another reply stays there for the next TakeReply.
    if (reader_.FirstCode() == 421) {
        FtpReply bye;
        reader_.Next(bye);
        return "421 " + bye.Text();
    }
    return std::nullopt;
}

}  // namespace kelvra

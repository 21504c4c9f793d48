/*
 * Plays a recorded list of steps against one FTP client over loopback sockets. The builder methods
 * only append steps; the constructor copies the script, opens the listener and starts a thread,
 * where Serve() carries the steps out in order. That thread alone works the control and data
 * connections, while the test thread reads the results through commands_, received_, failures_,
 * done_ and reconnectsClosed_, which mutex_ guards. The waits in WaitFor() also watch stopFd_, so
 * the destructor can end the thread early. Run() sets done_ as its last act, and the accessors
 * that need a finished session wait for it.
 */
#include "FakeFtpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kelvra::test {

namespace {

using Clock = std::chrono::steady_clock;

// Turns each "\n" into CR LF and adds one at the end: "a\nb" becomes "a\r\nb\r\n". Text that
// already ends in "\n" gets an extra blank line, and empty text gives a bare CR LF.
std::string ReplyBytes(const std::string& text) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        out += text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        out += "\r\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Replies go out at once: with Nagle's rule a second small reply would wait
// for the client's delayed acknowledgement of the first.
void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Resets fd to -1, the mark for "not open" throughout the class, so closing twice does nothing the
// second time and can't hit a descriptor number that has been reused since.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::vector<std::string> LoginThen(const std::vector<std::string>& more) {
    std::vector<std::string> all = kFakeLoginCommands;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// USER, PASS and SYST hold no blank and so match by verb, whatever name or password follows. The
// default typeCommand "TYPE A" holds one and must match the whole line.
FakeScript& FakeScript::Login(const std::string& typeCommand) {
    Reply("220 Fake FTP server ready");
    Expect("USER", "331 Password required");
    Expect("PASS", "230 Logged in");
    Expect(typeCommand, "200 Type set");
    return Expect("SYST", "215 UNIX Type: L8");
}

FakeScript& FakeScript::Reply(const std::string& text) {
    steps_.push_back({Step::Kind::Reply, text, "", 0});
    return *this;
}
FakeScript& FakeScript::Raw(const std::string& bytes) {
    steps_.push_back({Step::Kind::Raw, bytes, "", 0});
    return *this;
}
FakeScript& FakeScript::Expect(const std::string& command, const std::string& reply) {
    steps_.push_back({Step::Kind::Expect, command, reply, 0});
    return *this;
}
FakeScript& FakeScript::OpenData() {
    steps_.push_back({Step::Kind::OpenData, "", "", 0});
    return *this;
}
FakeScript& FakeScript::SendData(const std::string& bytes) {
    steps_.push_back({Step::Kind::SendData, bytes, "", 0});
    return *this;
}
FakeScript& FakeScript::CloseData() {
    steps_.push_back({Step::Kind::CloseData, "", "", 0});
    return *this;
}
FakeScript& FakeScript::ReceiveData() {
    steps_.push_back({Step::Kind::ReceiveData, "", "", 0});
    return *this;
}
// The step's text carries the local address to connect from; Serve() hands it to
// OpenDataConnection().
FakeScript& FakeScript::ForeignData(const std::string& fromAddress) {
    steps_.push_back({Step::Kind::ForeignData, fromAddress, "", 0});
    return *this;
}
FakeScript& FakeScript::Pause(int ms) {
    steps_.push_back({Step::Kind::Pause, "", "", ms});
    return *this;
}
// Here the step's reply field holds the text sent ahead of the 229 line, not the answer to the
// command itself.
FakeScript& FakeScript::Epsv(const std::string& before) {
    steps_.push_back({Step::Kind::Epsv, "EPSV", before, 0});
    return *this;
}
// Here the reply field holds the address, with commas as the 227 line wants it, since it is pasted
// in unchanged.
FakeScript& FakeScript::Pasv(const std::string& address) {
    steps_.push_back({Step::Kind::Pasv, "PASV", address, 0});
    return *this;
}
FakeScript& FakeScript::SendDataEndless(const std::string& line, int64_t bytes) {
    steps_.push_back({Step::Kind::SendDataEndless, line, "", 0, bytes});
    return *this;
}
FakeScript& FakeScript::RawEndless(const std::string& line, int64_t bytes) {
    steps_.push_back({Step::Kind::RawEndless, line, "", 0, bytes});
    return *this;
}
FakeScript& FakeScript::Reconnect() {
    steps_.push_back({Step::Kind::Reconnect, "", "", 0});
    return *this;
}
FakeScript& FakeScript::Drop() {
    steps_.push_back({Step::Kind::Drop, "", "", 0});
    return *this;
}
FakeScript& FakeScript::CloseControl() {
    steps_.push_back({Step::Kind::CloseControl, "", "", 0});
    return *this;
}

FakeScript& FakeScript::Then(const FakeScript& more) {
    steps_.insert(steps_.end(), more.steps_.begin(), more.steps_.end());
    return *this;
}

// The port in addr stays 0, so the kernel picks a free one and getsockname reads it back.
FakeFtpServer::FakeFtpServer(const FakeScript& script) : script_(script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || stopFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 4) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // A constructor that throws gets no destructor call, so both descriptors are closed here.
        CloseFd(listenFd_);
        CloseFd(stopFd_);
        throw std::runtime_error("the fake FTP server can't listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the sockets and port_ are set. The socket is listening by now, so a
    // client may connect as soon as the constructor returns, even before the thread runs.
    thread_ = std::thread([this] { Run(); });
}

FakeFtpServer::~FakeFtpServer() {
    // Nothing ever reads the eventfd, so it stays readable after this write: the wait in progress
    // ends, and so does each later one.
    uint64_t one = 1;
    if (write(stopFd_, &one, sizeof one) < 0) {
    }
    // Joined before the sockets are closed, because the thread may still be using them.
    thread_.join();
    CloseFd(listenFd_);
    CloseFd(ctrlFd_);
    CloseFd(dataFd_);
    CloseFd(passiveFd_);
    CloseFd(stopFd_);
}

void FakeFtpServer::Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(what);
}

bool FakeFtpServer::WaitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    return doneCv_.wait_for(lock, std::chrono::milliseconds(kFakeStepTimeoutMs),
                            [this] { return done_; });
}

// Also returns true once the session is over, even with fewer than n reconnects, so that a script
// that ended early doesn't cost the full time-out.
bool FakeFtpServer::WaitClosedForReconnect(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return doneCv_.wait_for(lock, std::chrono::milliseconds(kFakeStepTimeoutMs),
                            [&] { return reconnectsClosed_ >= n || done_; });
}

std::vector<std::string> FakeFtpServer::RawCommands() {
    // Fail() locks mutex_ itself, so this has to come before the lock below; the other way round
    // the thread would deadlock on its own mutex.
    if (!WaitDone()) Fail("the client did not close the control connection");
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<std::string> FakeFtpServer::Commands() {
    std::vector<std::string> lines = RawCommands();
    // The address and port a client names in PORT can differ from run to run, so they are masked
    // to let a test compare the list with fixed text.
    for (std::string& l : lines)
        if (l.rfind("PORT ", 0) == 0) l = "PORT *";
    return lines;
}

// Doesn't wait for the session to end: it returns what has arrived so far. For the full upload
// call it after WaitDone() or Commands().
std::string FakeFtpServer::ReceivedData() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> FakeFtpServer::Failures() {
    // A time-out here is not noted as a failure; RawCommands() does that.
    WaitDone();
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

// Waits for fd to be ready for events; false on time-out or stop (the stop
// ends the thread's work: every later wait fails at once).
static bool WaitFor(int fd, short events, int stopFd, int timeoutMs, bool* stopped = nullptr) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        int r = ::poll(fds, 2, timeoutMs);
        // A signal starts the wait again with the full timeoutMs.
        if (r < 0 && errno == EINTR) continue;
        // Looked at before fd, so a stop wins even when fd is ready as well.
        if (fds[1].revents) {
            if (stopped) *stopped = true;
            return false;
        }
        // Poll also reports a hang-up or an error on fd, which counts as ready here; the caller's
        // next recv or send then shows which it was.
        return r > 0;
    }
}

// Takes one line out of inbuf_ and reads from the socket only when no full line is there. If "CWD
// a\r\nPWD\r\n" arrives in one piece, the first call returns "CWD a" and the next returns "PWD"
// without touching the socket. The deadline covers the whole line, so a client that trickles bytes
// can't stretch it.
bool FakeFtpServer::ReadCommand(std::string& line, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl = inbuf_.find('\n');
        if (nl != std::string::npos) {
            line = inbuf_.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            inbuf_.erase(0, nl + 1);
            // Recorded before the caller compares it with the script, so a line that doesn't match
            // is in the transcript too.
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(line);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !WaitFor(ctrlFd_, POLLIN, stopFd_, static_cast<int>(left.count())))
            return false;
        char buf[4096];
        ssize_t r = ::recv(ctrlFd_, buf, sizeof buf, 0);
        // The client closed or the connection failed. An unfinished line left in inbuf_ is not
        // recorded.
        if (r <= 0) return false;
        inbuf_.append(buf, static_cast<size_t>(r));
    }
}

bool FakeFtpServer::SendControl(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; without it SIGPIPE would by default end the whole test
        // process.
        ssize_t w = ::send(ctrlFd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

bool FakeFtpServer::Accept(int listenFd, int& fd) {
    if (!WaitFor(listenFd, POLLIN, stopFd_, kFakeStepTimeoutMs)) return false;
    fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0;
}

bool FakeFtpServer::ListenPassive() {
    // Drops the listener of an earlier EPSV or PASV that no data connection has used up.
    CloseFd(passiveFd_);
    passiveFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (passiveFd_ < 0 || ::bind(passiveFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(passiveFd_, 4) != 0 ||
        getsockname(passiveFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        Fail("can't listen for a passive data connection");
        return false;
    }
    // The same field holds the port of a PORT command. Serve() reads it back to build the 229 or
    // 227 reply.
    portPort_ = ntohs(addr.sin_port);
    return true;
}

// Sends whole blocks, so the total can pass bytes. With a line of 100 bytes the block is 656
// copies, 65600 bytes; for bytes = 100000 two full blocks go out, 131200 in all. The line must not
// be empty, or the block would never fill.
bool FakeFtpServer::SendEndless(int fd, const std::string& line, int64_t bytes) {
    std::string block;
    while (block.size() < 65536) block += line;
    int64_t sent = 0;
    while (sent < bytes) {
        if (!WaitFor(fd, POLLOUT, stopFd_, kFakeStepTimeoutMs)) return false;
        ssize_t w = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;  // the client gave up: that is for the test to judge
        sent += w;
    }
    return true;
}

// Gets a data connection in one of two ways: accepting the client on the passive listener, or
// connecting out to the last PORT address. A given fromAddress takes the second way even while a
// passive listener is open. On failure the reason is noted here, so callers only have to stop the
// script.
bool FakeFtpServer::OpenDataConnection(const std::string& fromAddress, int& fd) {
    if (passiveFd_ >= 0 && fromAddress.empty()) {
        if (!Accept(passiveFd_, fd)) {
            Fail("the client made no passive data connection");
            return false;
        }
        // One EPSV or PASV serves one data connection; the next needs a new command.
        CloseFd(passiveFd_);
        return true;
    }
    if (portPort_ == 0) {
        Fail("a data connection was asked for before any PORT command");
        return false;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!fromAddress.empty()) {
        // The port stays 0, so the kernel chooses it: only the source address has to look foreign.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, fromAddress.c_str(), &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            Fail("can't bind a data connection to " + fromAddress);
            CloseFd(fd);
            return false;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(portPort_));
    inet_pton(AF_INET, portHost_.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        Fail("can't connect to the PORT address " + portHost_ + ":" + std::to_string(portPort_) +
             ": " + std::strerror(errno));
        CloseFd(fd);
        return false;
    }
    return true;
}

// Each way out of Serve() ends here. The connections are closed before done_ is set, so a test
// that sees WaitDone() return true knows they are gone.
void FakeFtpServer::Run() {
    Serve();
    CloseFd(dataFd_);
    CloseFd(ctrlFd_);
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    doneCv_.notify_all();
}

// A failure ends the script in one of two ways. A return ends the session at once, as when the
// client has gone silent. Clearing scriptOk leaves the step loop but goes on to the final loop,
// which keeps answering a client that is still talking.
void FakeFtpServer::Serve() {
    if (!WaitFor(listenFd_, POLLIN, stopFd_, kFakeStepTimeoutMs)) {
        Fail("no client connected");
        return;
    }
    ctrlFd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (ctrlFd_ < 0) {
        Fail("accept failed");
        return;
    }
    NoDelay(ctrlFd_);
    using Kind = FakeScript::Step::Kind;
    // The whole script is searched up front, because the listener has to stay open from the start
    // if a later step needs it.
    bool reconnects = false;
    for (const FakeScript::Step& step : script_.steps()) reconnects |= step.kind == Kind::Reconnect;
    // A session trying to log in again meets a closed port.
    if (!reconnects) CloseFd(listenFd_);
    // A break inside the switch leaves only the switch, so the check after it uses this flag to
    // end the step loop.
    bool scriptOk = true;
    for (const FakeScript::Step& step : script_.steps()) {
        switch (step.kind) {
        case Kind::Reply:
            SendControl(ReplyBytes(step.text));
            break;
        case Kind::Raw:
            SendControl(step.text);
            break;
        case Kind::Expect: {
            std::string line;
            if (!ReadCommand(line, kFakeStepTimeoutMs)) {
                Fail("expected \"" + step.text + "\", the client sent nothing more");
                return;
            }
            // A step "RETR" accepts "RETR /a.txt", while a step "RETR /a.txt" accepts that exact
            // line alone. Case counts in both.
            bool match = line == step.text;
            if (!match && step.text.find(' ') == std::string::npos)
                match = line.substr(0, line.find(' ')) == step.text;
            if (!match) {
                Fail("expected \"" + step.text + "\", got \"" + line + "\"");
                SendControl("500 Unexpected command\r\n");
                scriptOk = false;
                break;
            }
            // Done before the reply goes out, so the address is known to whichever data step comes
            // next.
            if (line.rfind("PORT ", 0) == 0) {
                unsigned h1, h2, h3, h4, p1, p2;
                if (sscanf(line.c_str() + 5, "%u,%u,%u,%u,%u,%u", &h1, &h2, &h3, &h4, &p1, &p2) == 6) {
                    portHost_ = std::to_string(h1) + "." + std::to_string(h2) + "." +
                                std::to_string(h3) + "." + std::to_string(h4);
                    // The port comes as high and low byte: "127,0,0,1,19,137" gives 19 * 256 + 137
                    // = 5001 on host 127.0.0.1.
                    portPort_ = static_cast<int>(p1 * 256 + p2);
                } else {
                    Fail("unreadable PORT argument: " + line);
                }
            }
            if (!step.reply.empty()) SendControl(ReplyBytes(step.reply));
            break;
        }
        case Kind::OpenData:
            // Always makes a new connection, whereas the sending and receiving steps reuse one
            // that is open.
            CloseFd(dataFd_);
            if (!OpenDataConnection("", dataFd_)) scriptOk = false;
            break;
        case Kind::SendData: {
            if (dataFd_ < 0 && !OpenDataConnection("", dataFd_)) {
                scriptOk = false;
                break;
            }
            size_t off = 0;
            while (off < step.text.size()) {
                ssize_t w = ::send(dataFd_, step.text.data() + off, step.text.size() - off,
                                   MSG_NOSIGNAL);
                if (w <= 0) break;  // the client went away: that is for the test to judge
                off += static_cast<size_t>(w);
            }
            break;
        }
        case Kind::CloseData:
            CloseFd(dataFd_);
            break;
        case Kind::ReceiveData: {
            if (dataFd_ < 0 && !OpenDataConnection("", dataFd_)) {
                scriptOk = false;
                break;
            }
            char buf[65536];
            for (;;) {
                if (!WaitFor(dataFd_, POLLIN, stopFd_, kFakeStepTimeoutMs)) {
                    Fail("the client did not finish sending data");
                    break;
                }
                ssize_t r = ::recv(dataFd_, buf, sizeof buf, 0);
                // The client's close marks the end of the upload; FTP stream mode has no other end
                // mark.
                if (r <= 0) break;
                // Held only for the append. Keeping it across the wait would block a test thread
                // that calls an accessor.
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buf, static_cast<size_t>(r));
            }
            CloseFd(dataFd_);
            break;
        }
        case Kind::ForeignData: {
            // A descriptor of its own leaves dataFd_ alone, so the script's real data connection
            // can stay open beside it.
            int fd = -1;
            if (!OpenDataConnection(step.text, fd)) {
                scriptOk = false;
                break;
            }
            char c;
            // An orderly close and a reset both count as closed. A byte from the client or a
            // time-out counts as a failure.
            bool closed = WaitFor(fd, POLLIN, stopFd_, kFakeStepTimeoutMs) && ::recv(fd, &c, 1, 0) <= 0;
            if (!closed) Fail("the client did not close the data connection from " + step.text);
            CloseFd(fd);
            break;
        }
        // Waits for POLLRDHUP and not POLLIN, since a command already waiting to be read would end
        // the pause at once.
        case Kind::Pause: {
            // Ends early when the client closes the control connection (or
            // the test ends); what the client sent meanwhile stays unread.
            pollfd fds[2] = {{ctrlFd_, POLLRDHUP, 0}, {stopFd_, POLLIN, 0}};
            ::poll(fds, 2, step.ms);
            break;
        }
        case Kind::CloseControl:
            ::shutdown(ctrlFd_, SHUT_WR);
            break;
        case Kind::Drop: {
            // The way a server hangs up: the data connection closed, then
            // the end of the control connection sent (FIN), and what the
            // client still sends read and dropped until it closes as well.
            // Closing with unread bytes, or with bytes still to come, would
            // answer them with a reset, and the client would see
            // "Connection reset by peer" depending on timing.
            CloseFd(dataFd_);
            ::shutdown(ctrlFd_, SHUT_WR);
            char buf[4096];
            // Reads the socket directly instead of through ReadCommand(), so these bytes are
            // neither recorded as commands nor noted as failures.
            while (WaitFor(ctrlFd_, POLLIN, stopFd_, kFakeStepTimeoutMs) &&
                   ::recv(ctrlFd_, buf, sizeof buf, 0) > 0) {
            }
            return;
        case Kind::Epsv:
        case Kind::Pasv: {
            std::string line;
            if (!ReadCommand(line, kFakeStepTimeoutMs)) {
                Fail("expected \"" + step.text + "\", the client sent nothing more");
                return;
            }
            // The whole line must match here; there is no comparison by verb as in Expect.
            if (line != step.text) {
                Fail("expected \"" + step.text + "\", got \"" + line + "\"");
                SendControl("500 Unexpected command\r\n");
                scriptOk = false;
                break;
            }
            // The socket must be listening before the reply names its port, as the client may
            // connect the moment it reads it.
            if (!ListenPassive()) {
                scriptOk = false;
                break;
            }
            std::string port = std::to_string(portPort_);
            if (step.kind == Kind::Epsv && !step.reply.empty()) SendControl(ReplyBytes(step.reply));
            // EPSV gives the port as one number, PASV as two bytes: 5001 goes out as 19,137, from
            // 5001 >> 8 and 5001 & 255.
            if (step.kind == Kind::Epsv)
                SendControl("229 Entering Extended Passive Mode (|||" + port + "|)\r\n");
            else
                SendControl("227 Entering Passive Mode (" + step.reply + "," +
                            std::to_string(portPort_ >> 8) + "," + std::to_string(portPort_ & 255) +
                            ")\r\n");
            break;
        }
        case Kind::SendDataEndless:
            if (dataFd_ < 0 && !OpenDataConnection("", dataFd_)) {
                scriptOk = false;
                break;
            }
            // The result is ignored because a client that gives up early is a normal end of this
            // step.
            SendEndless(dataFd_, step.text, step.bytes);
            break;
        case Kind::RawEndless:
            SendEndless(ctrlFd_, step.text, step.bytes);
            break;
        case Kind::Reconnect:
            CloseFd(dataFd_);
            CloseFd(ctrlFd_);
            // Bytes left from the old connection would otherwise be put in front of the new
            // client's first command.
            inbuf_.clear();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Counted after the close, so a test released by WaitClosedForReconnect() finds
                // the old connection closed on this side.
                ++reconnectsClosed_;
                doneCv_.notify_all();
            }
            if (!Accept(listenFd_, ctrlFd_)) {
                Fail("the client did not connect again");
                return;
            }
            NoDelay(ctrlFd_);
            break;
        }
        }
        if (!scriptOk) break;
    }
    // The script has run: anything more is unexpected, until the client
    // closes the connection.
    for (;;) {
        std::string line;
        // Ends when the client closes, on a stop, or when no full line comes in time; each line
        // gets a fresh time-out.
        if (!ReadCommand(line, kFakeStepTimeoutMs)) return;
        // After a failed script only the first mismatch is noted. The commands that follow from it
        // get the 500 reply but would just clutter the list.
        if (scriptOk) Fail("unexpected command after the script: \"" + line + "\"");
        SendControl("500 Unexpected command\r\n");
    }
}

}  // namespace kelvra::test

// A scripted fake FTP server for faults that no real server makes on demand
// (a 426 in mid-transfer, a dropped connection, odd replies or listings).
// It listens on 127.0.0.1 at a free port and serves ONE control connection
// on its own thread, step by step from a FakeScript; it records every
// command line it receives, so a test can compare the exact transcript.
//
//   FakeScript script;
//   script.Login()                                   // 220, USER, PASS, TYPE A, SYST
//         .Expect("PORT", "200 ok")
//         .Expect("RETR /a.txt", "150 here it comes")
//         .SendData("first half")                    // over the PORT address
//         .Drop();                                   // control and data gone
//   FakeFtpServer server(script);
//   FtpSession s; s.SetHost("127.0.0.1"); s.SetPort(server.port()); ... s.Connect();
//   EXPECT_THROW_MSG(s.Retrieve("/a.txt", local), NetError, "Connection closed by the server");
//   EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER user", "PASS secret",
//             "TYPE A", "SYST", "PORT *", "RETR /a.txt"}));
//   EXPECT_EQ(server.Failures(), std::vector<std::string>{});
//
// The listener takes one client unless the script has Reconnect() steps: a
// session that tries to connect again is refused otherwise.
//
// Every wait of the server is capped (kFakeStepTimeoutMs), so a client that
// misbehaves fails the test instead of hanging it. After the last step the
// server answers every further command "500 Unexpected command" (and notes
// it in Failures()) until the client closes the connection. A mismatch of
// Expect() is noted in Failures() and ends the script the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::test {

constexpr int kFakeStepTimeoutMs = 10000;

// What a session that logs in as "user" with "secret" sends to
// FakeScript::Login(), as Commands() shows it; and that followed by more,
// the start of a plain session's transcript.
inline const std::vector<std::string> kFakeLoginCommands = {"USER user", "PASS secret", "TYPE A", "SYST"};
std::vector<std::string> LoginThen(const std::vector<std::string>& more);

class FakeScript {
public:
    // The greeting and a plain login: "220 Fake FTP server ready", USER ->
    // "331 Password required", PASS -> "230 Logged in", typeCommand ->
    // "200 Type set", SYST -> "215 UNIX Type: L8".
    FakeScript& Login(const std::string& typeCommand = "TYPE A");
    // Sends a reply. Lines are separated by "\n" and each goes out with CR LF.
    FakeScript& Reply(const std::string& text);
    // Sends bytes exactly as given (no line ends added).
    FakeScript& Raw(const std::string& bytes);
    // Reads one command line and checks it: equal to command, or, when
    // command holds no blank, with command as its verb ("PORT" matches any
    // PORT line). Then sends reply (as Reply()) unless it is empty.
    FakeScript& Expect(const std::string& command, const std::string& reply = "");
    // Opens the data connection to the address of the last PORT command.
    FakeScript& OpenData();
    // Sends bytes over the data connection, opening it first if need be.
    FakeScript& SendData(const std::string& bytes);
    // Closes the data connection (the end of a listing or download).
    FakeScript& CloseData();
    // Reads the data connection until the client closes it (an upload),
    // opening it first if need be; see ReceivedData().
    FakeScript& ReceiveData();
    // Connects to the last PORT address from another local address (bound
    // to fromAddress, e.g. "127.0.0.2") and expects the client to close
    // that connection unheard; noted in Failures() when it doesn't.
    FakeScript& ForeignData(const std::string& fromAddress = "127.0.0.2");
    // Passive mode: reads "EPSV" (as Expect does), listens on 127.0.0.1 and
    // answers "229 Entering Extended Passive Mode (|||PORT|)", after the
    // replies in before (as Reply()) when given: the replies owed to
    // commands read ahead of the EPSV without an answer.
    FakeScript& Epsv(const std::string& before = "");
    // Reads "PASV", listens on 127.0.0.1 and answers "227 Entering Passive
    // Mode (ADDRESS,P1,P2)", address as given ("10,9,8,7" names another host).
    FakeScript& Pasv(const std::string& address = "127,0,0,1");
    // Sends line over the data connection again and again until the client
    // closes it or bytes have gone (an endless listing).
    FakeScript& SendDataEndless(const std::string& line, int64_t bytes);
    // The same over the control connection (an endless reply).
    FakeScript& RawEndless(const std::string& line, int64_t bytes);
    // Closes the control and data connections and takes the client's next
    // connection (a session logging in again).
    FakeScript& Reconnect();
    // Waits ms milliseconds, or less when the client closes the control
    // connection meanwhile.
    FakeScript& Pause(int ms);
    // Closes the data and the control connection at once: the script ends.
    FakeScript& Drop();
    // Hangs up the control connection alone (FIN), the data connection left
    // open: a session the server dropped in the middle of a transfer. Only
    // data steps may follow.
    FakeScript& CloseControl();
    // Appends the steps of more (a common prefix plus a case's own steps).
    FakeScript& Then(const FakeScript& more);

    struct Step {
        enum class Kind { Reply, Raw, Expect, OpenData, SendData, CloseData, ReceiveData,
                          ForeignData, Pause, Drop, Epsv, Pasv, SendDataEndless, RawEndless,
                          Reconnect, CloseControl } kind;
        std::string text, reply;
        int ms = 0;
        int64_t bytes = 0;
    };
    const std::vector<Step>& steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

class FakeFtpServer {
public:
    // Starts listening and runs script on the first client that connects.
    // Throws std::runtime_error when no socket can be had.
    explicit FakeFtpServer(const FakeScript& script);
    // Stops the server thread and closes every socket.
    ~FakeFtpServer();
    FakeFtpServer(const FakeFtpServer&) = delete;
    FakeFtpServer& operator=(const FakeFtpServer&) = delete;

    int port() const { return port_; }
    // Waits (up to kFakeStepTimeoutMs) for the session to end, the client
    // having closed the control connection or the script having dropped it;
    // false on time-out.
    bool WaitDone();
    // Waits (up to kFakeStepTimeoutMs) until the script's n-th Reconnect()
    // has closed the connection before it; false on time-out. A test calls
    // it before the operation that is to find the connection gone.
    bool WaitClosedForReconnect(int n);
    // After WaitDone(): every command line received, in order, without its
    // line end; PORT arguments masked as "PORT *".
    std::vector<std::string> Commands();
    // The same, PORT arguments as sent.
    std::vector<std::string> RawCommands();
    // Everything ReceiveData() read.
    std::string ReceivedData();
    // What went against the script: unexpected commands, failed steps,
    // time-outs. Empty when the client did exactly what the script expected.
    std::vector<std::string> Failures();

private:
    void Run();
    void Serve();
    void Fail(const std::string& what);
    bool ReadCommand(std::string& line, int timeoutMs);
    bool SendControl(const std::string& bytes);
    bool OpenDataConnection(const std::string& fromAddress, int& fd);

    FakeScript script_;
    bool Accept(int listenFd, int& fd);
    bool ListenPassive();
    bool SendEndless(int fd, const std::string& line, int64_t bytes);

    int listenFd_ = -1, ctrlFd_ = -1, dataFd_ = -1, stopFd_ = -1, passiveFd_ = -1;
    int port_ = 0;
    std::string inbuf_;
    std::string portHost_;
    int portPort_ = 0;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable doneCv_;
    bool done_ = false;
    int reconnectsClosed_ = 0;
    std::vector<std::string> commands_;
    std::vector<std::string> failures_;
    std::string received_;
};

}  // namespace kelvra::test

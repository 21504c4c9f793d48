// The session against a real server (pyftpdlib on 127.0.0.1): login, the
// listing, both transfer directions in both types, folders and deletions.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "text/Errors.h"
#include "RealFtpServer.h"
#include "TestSupport.h"
#include "ftp/FtpSession.h"

namespace kelvra {
namespace {

using Lines = std::vector<std::string>;

// Bytes that any conversion would show: CR LF, a lone LF, a lone CR, NUL,
// bytes above 127.
const std::string kAwkward("a\r\nb\nc\rd\0e\xff\x80\r\n\n", 15);

// The server's command log with PORT arguments masked.
Lines Masked(const Lines& commands) {
    Lines out = commands;
    for (std::string& c : out)
        if (c.rfind("PORT ", 0) == 0) c = "PORT *";
    return out;
}

struct RealSession : ::testing::Test {
    test::TempDir root, local;
    test::RealFtpServer server{root.path()};
    FtpSession s;

    void SetUp() override {
        s.SetHost("127.0.0.1");
        s.SetPort(server.port());
        s.SetUser(server.user());
        s.SetPassword(server.password());
    }
};

TEST_F(RealSession, LoginAndRejectedPassword) {
    s.Connect();
    EXPECT_TRUE(s.Connected());
    s.KeepAlive();
    s.Disconnect();
    EXPECT_FALSE(s.Connected());

    s.SetPassword("wrong");
    EXPECT_THROW_MSG(s.Connect(), FtpError, "Authentication failed.");
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(Masked(server.Commands()), (Lines{"USER user", "PASS ****", "TYPE A", "SYST", "PWD",
                                        "USER user", "PASS ****"}));
}

TEST_F(RealSession, ListChangeDirMakeDirDelete) {
    test::WriteFile(root / "sub/one.txt", "12345");
    s.Connect();
    s.MakeDir("/sub/new");
    EXPECT_THROW_MSG(s.ChangeDir("/missing"), FtpError, "No such file or directory.");
    s.ChangeDir("/sub");
    std::string listing = s.List();
    // The listing's raw text, one CR LF line per entry: a file and a folder.
    auto lineOf = [&](const std::string& name) {
        size_t end = listing.find(" " + name + "\r\n");
        if (end == std::string::npos) return std::string();
        size_t start = listing.rfind('\n', end);
        return listing.substr(start == std::string::npos ? 0 : start + 1, end - start);
    };
    EXPECT_EQ(lineOf("one.txt").substr(0, 1), "-") << listing;
    EXPECT_NE(lineOf("one.txt").find(" 5 "), std::string::npos) << listing;
    EXPECT_EQ(lineOf("new").substr(0, 1), "d") << listing;
    s.DeleteFile("/sub/one.txt");
    EXPECT_THROW_MSG(s.DeleteFile("/sub/one.txt"), FtpError, "No such file or directory.");
    EXPECT_THROW_MSG(s.MakeDir("/sub/new"), FtpError, "File exists.");
    s.Disconnect();
    EXPECT_EQ(test::ListTree(root.path()), (Lines{"sub/", "sub/new/"}));
    EXPECT_EQ(Masked(server.Commands()),
              (Lines{"USER user", "PASS ****", "TYPE A", "SYST", "MKD /sub/new", "CWD /missing",
                     "CWD /sub", "PORT *", "LIST", "DELE /sub/one.txt", "DELE /sub/one.txt",
                     "MKD /sub/new"}));
}

TEST_F(RealSession, TransfersMoveTheBytesUnchangedInBothTypes) {
    // In ASCII mode pyftpdlib itself turns LF into CR LF when it sends and
    // CR LF into LF when it receives; the session turns the CR LF it
    // receives back into LF and sends the local bytes unchanged.
    struct Case {
        const char* text;
        TransferType type;
        std::string downloaded;  // kAwkward on the server, retrieved
        int64_t moved;           // bytes that came over the wire
        std::string stored;      // kAwkward stored, as the server keeps it
    } cases[] = {
        {"binary", TransferType::Binary, kAwkward, static_cast<int64_t>(kAwkward.size()), kAwkward},
        {"ascii", TransferType::Ascii, std::string("a\nb\nc\rd\0e\xff\x80\n\n", 13), 17,
         std::string("a\nb\nc\rd\0e\xff\x80\n\n", 13)},
    };
    s.Connect();
    for (const Case& c : cases) {
        test::WriteFile(root / "down.bin", kAwkward);
        test::WriteFile(local / "up.bin", kAwkward);
        s.SetTransferType(c.type);
        int64_t lastDone = 0;
        s.Retrieve("/down.bin", local / "down.bin", [&](int64_t done, int64_t) { lastDone = done; });
        EXPECT_EQ(test::ReadFile(local / "down.bin"), c.downloaded) << c.text;
        EXPECT_EQ(lastDone, c.moved) << c.text;
        s.Store(local / "up.bin", "/up.bin");
        EXPECT_EQ(test::ReadFile(root / "up.bin"), c.stored) << c.text;
        EXPECT_EQ(test::ReadFile(local / "up.bin"), kAwkward) << c.text;
    }
    s.Disconnect();
    EXPECT_EQ(test::ListTree(local.path()), (Lines{"down.bin", "up.bin"}));
    EXPECT_EQ(Masked(server.Commands()),
              (Lines{"USER user", "PASS ****", "TYPE A", "SYST", "TYPE I", "PORT *",
                     "RETR /down.bin", "PORT *", "STOR /up.bin", "TYPE A", "PORT *",
                     "RETR /down.bin", "PORT *", "STOR /up.bin"}));
}

TEST_F(RealSession, LargeFileRoundTrip) {
    std::string big(5 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    test::WriteFile(local / "big.bin", big);
    s.Connect();
    s.SetTransferType(TransferType::Binary);
    s.Store(local / "big.bin", "/big.bin");
    s.Retrieve("/big.bin", local / "back.bin");
    EXPECT_TRUE(test::ReadFile(root / "big.bin") == big);
    EXPECT_TRUE(test::ReadFile(local / "back.bin") == big);
}

TEST_F(RealSession, FailedTransfersLeaveLocalFilesAlone) {
    test::WriteFile(local / "keep.txt", "my own text");
    s.Connect();
    // A file the server doesn't have: the local file keeps its content.
    EXPECT_THROW_MSG(s.Retrieve("/gone.txt", local / "keep.txt"), FtpError,
                     "No such file or directory.");
    EXPECT_EQ(test::ReadFile(local / "keep.txt"), "my own text");
    // A missing local folder: nothing is asked of the server.
    EXPECT_THROW_MSG(s.Retrieve("/gone.txt", local / "no/such.txt"), FileError,
                     local / "no/such.txt" + ": No such file or directory");
    EXPECT_THROW_MSG(s.Store(local / "absent.txt", "/absent.txt"), FileError,
                     local / "absent.txt" + ": No such file or directory");
    // A remote folder that is missing refuses the STOR.
    EXPECT_THROW_MSG(s.Store(local / "keep.txt", "/no/keep.txt"), FtpError,
                     "No such file or directory.");
    EXPECT_TRUE(s.Connected());
    s.Disconnect();
    EXPECT_EQ(test::ListTree(local.path()), Lines{"keep.txt"});
    EXPECT_EQ(test::ListTree(root.path()), Lines{});
    EXPECT_EQ(Masked(server.Commands()), (Lines{"USER user", "PASS ****", "TYPE A", "SYST", "PORT *",
                                        "RETR /gone.txt", "PORT *", "STOR /no/keep.txt"}));
}

// Bytes that arrived at a TCP socket of this machine and are not read yet,
// all sockets together (/proc/net/tcp's rx_queue): the server's unread part
// of an upload, and whatever else is on its way at the time.
int64_t UnreadOnThisMachine() {
    int64_t unread = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues;
        fields >> slot >> localAddress >> remoteAddress >> state >> queues;
        const size_t colon = queues.find(':');
        if (colon != std::string::npos) unread += std::stoll(queues.substr(colon + 1), nullptr, 16);
    }
    }
    return unread;
}

// An upload's progress counts what the server has taken, not what was
// written into the socket: against a server that takes the file in slowly,
// the bytes shown never run ahead of what reached its disk and its socket
// (what pyftpdlib holds between the two aside), and end at the file's size.
TEST(RealSessionSlow, UploadProgressIsWhatTheServerTook) {
    test::TempDir root, local;
    ::setenv("KELVRA_TEST_FTP_RECEIVE_LIMIT", "4194304", 1);
    test::RealFtpServer server{root.path()};
    ::unsetenv("KELVRA_TEST_FTP_RECEIVE_LIMIT");
    constexpr int64_t kSize = 16 << 20;
    {
        std::ofstream f(local / "up.bin", std::ios::binary);
        const std::string block(1 << 20, 'k');
        for (int i = 0; i < kSize / (1 << 20); ++i) f << block;
    }
    constexpr int64_t kHeldByTheServer = 256 << 10;  // a read and a write buffer of pyftpdlib
    FtpSession s;
    s.SetHost("127.0.0.1");
    s.SetPort(server.port());
    s.SetUser(server.user());
    s.SetPassword(server.password());
    s.Connect();
    s.SetTransferType(TransferType::Binary);
    int64_t last = 0, ahead = 0;
    int midway = 0;  // reports of a part, neither nothing nor the whole
    s.Store(local / "up.bin", "/up.bin", [&](int64_t done, int64_t total) {
        EXPECT_EQ(total, kSize);
        EXPECT_GE(done, last);
        last = done;
        if (done > 0 && done < kSize) ++midway;
        // The socket first: what moves from it to the disk meanwhile counts twice, never not at all.
        const int64_t unread = UnreadOnThisMachine();
        struct stat st {};
        const int64_t onDisk = ::stat((root / "up.bin").c_str(), &st) == 0 ? st.st_size : 0;
        ahead = std::max(ahead, done - onDisk - unread - kHeldByTheServer);
    });
    EXPECT_EQ(last, kSize);
    EXPECT_LE(ahead, 0) << "bytes shown before the server had them";
    // The socket buffers hold a few MiB at most and the server takes 4 MiB
    // a second: 16 MiB can't be queued at once, so parts are shown on the
    // way (how many depends on the moments the kernel moves the bytes).
    EXPECT_GE(midway, 2);
    struct stat st {};
    ASSERT_EQ(::stat((root / "up.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
}

}  // namespace
}  // namespace kelvra

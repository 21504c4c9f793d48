// What a server sends can't make the session or the remote walk grow
// without end: each case of the table runs the client in a child process
// against the fake server, ends with the message of the limit it passed,
// and the child's peak memory (getrusage) stays under 200 MB.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "text/Errors.h"
#include "FakeFtpServer.h"
#include "text/StringList.h"
#include "TestSupport.h"
#include "ftp/FtpSession.h"
#include "tree/uListTools.h"

namespace kelvra {
namespace {

using test::FakeFtpServer;
using test::FakeScript;

// In KiB, the unit Linux uses for ru_maxrss. It lies below the 256 MiB a listing may reach, so a
// client that kept a whole listing in memory would fail even with the right message.
constexpr long kPeakLimitKiB = 200 * 1024;
// The start of a listing line for a folder; cases append the name and CR LF.
const std::string kFolderLine = "drwxr-xr-x 2 u g 0 Jan  1  2020 ";

// Runs client in a child process and gives back what it wrote to its pipe
// and the child's peak resident memory in KiB.
struct ChildResult {
    std::string text;
    long peakKiB = 0;
    // Stays false when no child ran or a signal ended it, so a crash can't pass as a result.
    bool exitedNormally = false;
};

// The peak of a process never goes down, so each case gets a process of its own; otherwise one
// large case would count against those after it. The child sends its text, a newline and the peak
// through a pipe.
ChildResult InChild(const std::function<std::string()>& client) {
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        std::string text;
        try {
            text = client();
        } catch (const std::exception& e) {
            // Errors travel as text, because an exception can't cross into the parent. The "threw:
            // " in front keeps them apart from a normal result.
            text = std::string("threw: ") + e.what();
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        text += "\n" + std::to_string(usage.ru_maxrss);
        ssize_t ignored = write(out[1], text.data(), text.size());
        (void)ignored;
        close(out[1]);
        // _exit skips exit handlers and leaves stdio buffers copied from the parent unflushed, so
        // test output isn't printed twice.
        _exit(0);
    }
    // The parent has to close its copy of the write end, or the read loop would never see the end
    // of the pipe.
    close(out[1]);
    std::string all;
    char buf[4096];
    // Reading until the end comes before waitpid: a child blocked on a full pipe would never exit.
    for (ssize_t r; (r = read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(r));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult result;
    result.exitedNormally = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Splits at the last newline, since the peak is written last; the text in front may hold
    // newlines of its own.
    size_t nl = all.rfind('\n');
    if (nl == std::string::npos) return result;
    result.text = all.substr(0, nl);
    result.peakKiB = std::atol(all.c_str() + nl + 1);
    return result;
}

// Runs inside the child, so the session and all it allocates count towards the measured peak. An
// error from Connect reaches InChild like one from run.
std::string Connected(const FakeFtpServer& server, const std::function<std::string(FtpSession&)>& run) {
    FtpSession s;
    s.SetHost("127.0.0.1");
    s.SetPort(server.port());
    s.SetUser("user");
    s.SetPassword("secret");
    s.SetTimeout(20);
    s.Connect();
    return run(s);
}

// The walk's result as text: its lines' count and every issue.
std::string Walk(FtpSession& s) {
    StringList list;
    WalkIssues issues;
    // Entries left out are gathered in issues and the walk goes on, whereas a limit that stops the
    // walk throws past this function. The expected texts differ accordingly: "8 lines; ..."
    // against "threw: ...".
    GetRemoteFileList(s, "", "", list, &issues);
    std::string text = std::to_string(list.Count()) + " lines";
    for (const WalkIssue& i : issues) text += "; " + i.path + ": " + i.reason;
    return text;
}

// The steps of one folder of a walk: its CWD and its listing.
FakeScript Folder(const std::string& path, const std::string& listing) {
    return FakeScript()
        .Expect("CWD " + path, "250 ok")
        .Expect("PORT", "200 ok")
        .Expect("LIST", "150 Here it comes")
        .SendData(listing)
        .CloseData()
        .Reply("226 Done");
}

TEST(FtpLimits, EachEndsWithItsMessageInBoundedMemory) {
    struct Case {
        const char* text;
        // A function, so each script is built when its case runs and not together with the whole
        // table.
        std::function<FakeScript()> script;
        bool connectOnly;  // the greeting is the case: no login first
        // Empty for the greeting case, which is why connectOnly has to be checked before run is
        // used.
        std::function<std::string(FtpSession&)> run;
        std::string expected;
    };
    const std::string deep(2000, 'x');
    Case cases[] = {
        {"endless listing",
         [] {
             // 300 MiB on offer against a limit of 256 MiB, so the client has to stop by itself
             // before the data runs out.
             return FakeScript().Login().Expect("CWD /", "250 ok").Expect("PORT", "200 ok")
                 .Expect("LIST", "150 Here").SendDataEndless(std::string(4096, 'x'), int64_t{300} << 20);
         },
         false, Walk,
         "threw: The listing is longer than 256 MiB"},
        {"endless multi-line reply",
         [] { return FakeScript().Login().Expect("PWD").Raw("257-\"/\"\r\n").RawEndless(
                  "257-and more\r\n", int64_t{64} << 20); },
         false, [](FtpSession& s) { s.KeepAlive(); return std::string("answered"); },
         "threw: Reply longer than 1000 lines"},
        {"endless blank lines before a reply",
         [] { return FakeScript().Login().Expect("PWD").RawEndless("\r\n", int64_t{64} << 20); },
         false, [](FtpSession& s) { s.KeepAlive(); return std::string("answered"); },
         "threw: Reply longer than 1 MiB"},
        {"endless greeting",
         [] { return FakeScript().Raw("220-Welcome\r\n").RawEndless("220-Welcome\r\n", int64_t{64} << 20); },
         true, nullptr, "threw: Reply longer than 1000 lines"},
        {"a 100 MB name",
         [] {
             // One name of 100 MiB, followed by an ordinary entry. The name is reported with its
             // path cut to 200 characters, "/" and 199 n, and the one line counted is kept.txt, so
             // reading must pick up again at the next line.
             return FakeScript().Login()
                 .Expect("CWD /", "250 ok").Expect("PORT", "200 ok").Expect("LIST", "150 Here")
                 .SendData("-rw-r--r-- 1 u g 5 Jan  1  2020 ")
                 .SendDataEndless(std::string(65536, 'n'), int64_t{100} << 20)
                 .SendData("\r\n-rw-r--r-- 1 u g 5 Jan  1  2020 kept.txt\r\n")
                 .CloseData().Reply("226 Done");
         },
         false, Walk, "1 lines; /" + std::string(199, 'n') + "...: the name is longer than 255 bytes"},
        // The folder whose "CWD path/" would pass the command limit is left
        // out before a path could come near 4096 bytes.
        {"a folder path longer than a command may be",
         [] {
             // Each level adds 251 bytes. The eighth folder's path has 1 + 8 * 251 = 2009 bytes
             // and is still listed; the ninth would have 2260 and is left out, so the script holds
             // no step for entering it.
             const std::string name(250, 'p');
             FakeScript script = FakeScript().Login();
             std::string path = "/";
             for (int depth = 0; depth < 8; ++depth) {
                 script.Then(Folder(path, kFolderLine + name + "\r\n"));
                 path += name + "/";
             }
             return script.Then(Folder(path, kFolderLine + name + "\r\n"));
         },
         false, Walk,
         "8 lines; " + [] {
             std::string p;
             for (int i = 0; i < 9; ++i) p += "/" + std::string(250, 'p');
             return p.substr(0, 200) + "...";
         }() + ": the path is longer than a command to the server may be; left out"},
        {"2,000 nested folders",
         [] {
             // The script goes twice as deep as the limit of 1000, so the walk is stopped by its
             // own check and not by the end of the script.
             FakeScript script = FakeScript().Login();
             std::string path = "/";
             for (int depth = 0; depth < 2000; ++depth) {
                 script.Then(Folder(path, kFolderLine + "a\r\n"));
                 path += "a/";
             }
             return script;
         },
         false, Walk, "threw: The remote tree is deeper than 1000 folders at " + [] {
             // 1001 levels of "/a" make 2002 characters, of which the message shows the first 200.
             std::string p;
             for (int i = 0; i < 1001; ++i) p += "/a";
             return p.substr(0, 200) + "...";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The server object is created before the fork, in the parent, so its port is known to the
        // child.
        FakeFtpServer server(c.script());
        ChildResult result = InChild([&] {
            if (c.connectOnly) {
                FtpSession s;
                s.SetHost("127.0.0.1");
                s.SetPort(server.port());
                s.SetTimeout(20);
                s.Connect();
                return std::string("connected");
            }
            return Connected(server, c.run);
        });
        EXPECT_TRUE(result.exitedNormally);
        EXPECT_EQ(result.text, c.expected);
        // A result that was never filled in has a peak of 0 and would pass the upper bound below.
        EXPECT_GT(result.peakKiB, 0);
        EXPECT_LT(result.peakKiB, kPeakLimitKiB);
    }
}

}  // namespace
}  // namespace kelvra

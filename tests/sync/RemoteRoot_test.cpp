// Where a working copy lies on the server: FTPDir written absolute, left
// empty (the login folder) or relative (under it), resolved once per
// session, the same snapshot whichever way the folder was named, and the
// sessions of one piece of work on one root.
#include <gtest/gtest.h>

#include "FakeFtpServer.h"
#include "MemoryRemote.h"
#include "TestSupport.h"
#include "ftp/FtpSession.h"
#include "remote/SessionPool.h"
#include "sync/Sync.h"
#include "sync/WorkingCopy.h"

namespace kelvra::test {
namespace {

using Lines = std::vector<std::string>;

const Lines kLogin = {"USER user", "PASS secret", "TYPE A", "SYST"};

// The walk of one folder holding one file, in active mode.
FakeScript& ListOneFile(FakeScript& script, const std::string& folder) {
    return script.Expect("CWD " + folder, "250 ok")
        .Expect("PORT", "200 ok")
        .Expect("LIST", "150 here")
        .SendData("-rw-r--r-- 1 u g 5 Jan  1  2020 a.txt\r\n")
        .CloseData()
        .Reply("226 done");
}

// The check-out Prepare's transcript and snapshot for each way of naming the
// folder: a written absolute one asks nothing more than it always did.
TEST(RemoteRoot, PrepareWalksTheResolvedFolder) {
    const std::string pwd = "257 \"/home/me\" is the current directory";
    const std::string refused = " names no absolute folder to start from; write the remote folder as an "
                                "absolute path: kelvra-cli config WC FTPDir /path";
    struct Case {
        const char* text;
        std::string ftpDir, reply;  // reply: PWD's, "" for none sent
        std::string walked;         // the folder the walk enters, "" for none
        std::string error;
    } cases[] = {
        {"absolute", "/home/me/blog", "", "/home/me/blog/", ""},
        {"empty: the login folder", "", pwd, "/home/me/", ""},
        {"relative: under it", "blog", pwd, "/home/me/blog/", ""},
        {"relative with slashes", "blog/", pwd, "/home/me/blog/", ""},
        {"login folder the server's root", "blog", "257 \"/\"", "/blog/", ""},
        {"relative login folder refused", "blog", "257 \"home/me\"", "",
         "The server's reply to PWD, \"257 \"home/me\"\"," + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir tmp;
        CheckoutNewFields fields;
        fields.localRoot = tmp / "local";
        fields.ftpDir = c.ftpDir;
        fields.createShortcut = false;
        CreateCheckout(fields, "/usr/bin/kelvra");
        WorkingCopy wc = WorkingCopy::Open(tmp / "local");

        FakeScript script;
        script.Login();
        if (!c.reply.empty()) script.Expect("PWD", c.reply);
        if (!c.walked.empty()) ListOneFile(ListOneFile(script, c.walked), c.walked);
        FakeFtpServer server(script);
        FtpSession session;
        session.SetHost("127.0.0.1");
        session.SetPort(server.port());
        session.SetUser("user");
        session.SetPassword("secret");
        session.Connect();
        Lines expected = kLogin;
        if (!c.reply.empty()) expected.push_back("PWD");
        if (c.error.empty()) {
            PrepareResult result = CheckoutPrepare(wc, session);
            EXPECT_EQ(result.changes.lines(), Lines{"/a.txt=new"});
            // The snapshot's paths are the root's own: the same whichever way
            // the root was named.
            EXPECT_EQ(ReadFile(wc.MetaFile(kFileCurrentCheckout)), "/a.txt=5@20200101T000000\r\n");
            // Asked once: a second Prepare on the session walks at once.
            EXPECT_EQ(CheckoutPrepare(wc, session).changes.lines(), Lines{"/a.txt=new"});
            for (int walk = 0; walk < 2; ++walk) expected.insert(expected.end(), {"CWD " + c.walked, "PORT *", "LIST"});
        } else {
            EXPECT_THROW_MSG(CheckoutPrepare(wc, session), RemoteRefused, c.error);
            EXPECT_FALSE(Exists(wc.MetaFile(kFileCurrentCheckout)));
        }
        session.Disconnect();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failures(), Lines{});
        EXPECT_EQ(server.Commands(), expected);
    }
}

// Each extra session of a pool resolves the root after its own login; one
// whose login folder makes another root is done without, so that no path is
// named from two roots in one piece of work. A written absolute root asks
// no session anything.
TEST(RemoteRoot, ThePoolsSessionsAgreeOnTheRoot) {
    struct Case {
        const char* text;
        std::string ftpDir, extraLogin, root;
        bool extraTaken;
        std::string note;
    } cases[] = {
        {"same login folder", "blog", "/home/me", "/home/me/blog", true, ""},
        {"same folder, named with a slash", "", "/home/me/", "/home/me", true, ""},
        {"another login folder", "blog", "/home/other", "/home/me/blog", false,
         "Session 2 could not log in (its login folder makes the remote root \"/home/other/blog\", not "
         "\"/home/me/blog\"); going on without it"},
        {"written absolute", "/srv", "/home/other", "/srv", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto tree = std::make_shared<MemoryTree>();
        MemoryRemote first(tree);
        first.SetLoginFolder("/home/me");
        first.Connect();
        Lines notes;
        SessionPool pool(
            first,
            [&](TraceFn) {
                auto extra = std::make_unique<MemoryRemote>(tree);
                extra->SetLoginFolder(c.extraLogin);
                return std::unique_ptr<Remote>(std::move(extra));
            },
            2, [&](TraceDirection, const std::string& line) { notes.push_back(line); });
        EXPECT_EQ(pool.ResolveRoot(c.ftpDir), c.root);
        EXPECT_EQ(pool.Session(1) != nullptr, c.extraTaken);
        EXPECT_EQ(notes, c.note.empty() ? Lines{} : Lines{c.note});
    }
}

}  // namespace
}  // namespace kelvra::test

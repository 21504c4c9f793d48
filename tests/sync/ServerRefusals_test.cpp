// What a real server refuses that a working copy still gets through: a path
// longer than a command to the server may be (pyftpdlib cuts a line over
// 2048 bytes and takes the rest as a command of its own) fails its entry or,
// in the walk, leaves its folder out; a server that can't rename gets its
// uploads stored in place. Against pyftpdlib, with a handler that refuses
// RNFR where the case needs one.

#include <filesystem>

#include "text/Errors.h"
#include "SyncFixture.h"

namespace kelvra::test {
namespace {

using Lines = std::vector<std::string>;

class ServerRefusals : public SyncTest {
protected:
    // A server over the same tree whose every RNFR gets reply.
    void RefuseRename(const std::string& reply) {
        session.Disconnect();
        RealFtpOptions options;
        options.rnfrReply = reply;
        server = std::make_unique<RealFtpServer>(tmp / "remote", "user", "secret", options);
        session.SetPort(server->port());
        session.Connect();
    }

    // The commands that write or ask for one file, the random part of a
    // temporary name shown as "*".
    Lines FileCommands() const {
        Lines out;
        for (std::string c : server->Commands())
            for (const char* verb : {"STOR ", "RNFR ", "RNTO ", "DELE ", "MDTM ", "MKD "})
                if (c.rfind(verb, 0) == 0) {
                    if (IsTemporaryName(c.substr(c.rfind('/') + 1))) c.replace(c.size() - 8, 8, "*");
                    out.push_back(c);
                }
        return out;
    }
};

// A chain of levels folders named by 200 "d"s: "/ddd.../ddd...".
std::string DeepFolder(int levels) {
    std::string path;
    for (int i = 0; i < levels; ++i) path += "/" + std::string(200, 'd');
    return path;
}

const char kTooLongForTheWalk[] = "the path is longer than a command to the server may be; left out";

// "MKD /site" + 10 levels is 2019 bytes, 11 levels 2220: the eleventh
// folder and the file in it fail, refused before anything is sent, and the
// files after them are stored with replies that are their own.
TEST_F(ServerRefusals, APathTooLongForTheServerFailsItsEntryAndTheRestGoesOn) {
    const std::string deep = DeepFolder(11);
    MakeDirs(local(deep));
    WriteFile(local(deep + "/f.txt"), "f");
    WriteFile(local("/x.txt"), "x");
    WriteFile(local("/y.txt"), "y");
    RecordingLog log;
    server->ClearCommands();
    const ApplyResult r = CheckinApply(wc, session, AllChecked(CheckinPrepare(wc).changes), log);
    const std::string mkd = "MKD /site" + deep;
    const std::string refused = "Refused to send MKD: the command would be " + std::to_string(mkd.size()) +
                                " bytes long, more than the 2048 servers take (shorten the path)";
    EXPECT_EQ(r.failed, (std::vector<FailedEntry>{{deep, refused},
                                                  {deep + "/f.txt", "the folder " + deep + " could not be created"}}));
    Lines expected;
    for (int i = 1; i <= 10; ++i) expected.push_back("MKD /site" + DeepFolder(i));
    for (const char* name : {"x", "y"})
        for (const std::string& c : {std::string("STOR /site/.") + name + ".txt.kelvra-*",
                                     std::string("RNFR /site/.") + name + ".txt.kelvra-*",
                                     std::string("RNTO /site/") + name + ".txt"})
            expected.push_back(c);
    EXPECT_EQ(FileCommands(), expected);
    EXPECT_EQ(ReadFile(remote("/x.txt")), "x");
    EXPECT_EQ(ReadFile(remote("/y.txt")), "y");
    EXPECT_TRUE(session.Connected());
}

// The check-out's walk leaves the folder it can't enter out with a warning
// and takes the rest, on this run and the next.
TEST_F(ServerRefusals, TheWalkLeavesOutAFolderTooLongToEnter) {
    const std::string deep = DeepFolder(11);
    MakeDirs(remote(deep));
    WriteFile(remote(deep + "/lost.txt"), "l");
    WriteFile(remote(DeepFolder(10) + "/kept.txt"), "k");
    WriteFile(remote("/x.txt"), "x");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        PrepareResult prep = CheckoutPrepare(wc, session);
        ASSERT_EQ(prep.issues.size(), 1u);
        EXPECT_EQ(prep.issues[0].path, deep.substr(0, 200) + "...");
        EXPECT_EQ(prep.issues[0].reason, kTooLongForTheWalk);
        EXPECT_EQ(prep.changes.Count(), run == 0 ? 12 : 0);  // 10 folders, two files
        RecordingLog log;
        EXPECT_TRUE(CheckoutApply(wc, session, AllChecked(prep.changes), log).Clean());
    }
    EXPECT_EQ(ReadFile(local(DeepFolder(10) + "/kept.txt")), "k");
    EXPECT_EQ(ReadFile(local("/x.txt")), "x");
    EXPECT_FALSE(Exists(local(deep)));
}

// A server without rename: the first refused RNFR (here the held one, sent
// with the next upload's STOR) turns this connection to storing in place,
// once noted; both temporary files are deleted, and the third upload is
// stored under its name at once. A 550 counts only while the temporary
// file is shown (MDTM). The file it replaces is never deleted first.
TEST_F(ServerRefusals, AServerThatCantRenameGetsItsFilesStoredInPlace) {
    const char* replies[] = {"500 Syntax error, command unrecognized.", "502 Command not implemented.",
                             "504 Command not implemented for that parameter.", "550 Permission denied."};
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        ResetTrees();
        RefuseRename(reply);
        WriteFile(remote("/a.txt"), "old");
        SetTreeMTime(remoteSite(), kOld);
        CheckoutAll();
        WriteFile(local("/a.txt"), "new a");
        WriteFile(local("/b.txt"), "b");
        WriteFile(local("/c.txt"), "c");
        SetTreeMTime(localRoot(), kLater);
        server->ClearCommands();
        RecordingLog log;
        const ApplyResult r = CheckinApply(wc, session, AllChecked(CheckinPrepare(wc).changes), log);
        EXPECT_TRUE(r.Clean());
        Lines expected = {"STOR /site/.a.txt.kelvra-*", "RNFR /site/.a.txt.kelvra-*", "RNTO /site/a.txt",
                          "STOR /site/.b.txt.kelvra-*"};
        if (std::string(reply).rfind("550", 0) == 0) expected.push_back("MDTM /site/.a.txt.kelvra-*");
        for (const char* c : {"DELE /site/.a.txt.kelvra-*", "STOR /site/a.txt", "DELE /site/.b.txt.kelvra-*",
                              "STOR /site/b.txt", "STOR /site/c.txt"})
            expected.push_back(c);
        EXPECT_EQ(FileCommands(), expected);
        EXPECT_EQ(log.lines, (Lines{"<begin>", "Uploading /a.txt in ASCII mode....",
                                    "   note: the server can't rename; storing in place", "   done",
                                    "Uploading /b.txt in ASCII mode....", "   done",
                                    "Uploading /c.txt in ASCII mode....", "   done", "Saving new cache.",
                                    "Everything done.", "<done>"}));
        EXPECT_EQ(TreeOf(remoteSite()),
                  (std::map<std::string, std::string>{{"/a.txt", "new a"}, {"/b.txt", "b"}, {"/c.txt", "c"}}));
        EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
    }
}

}  // namespace
}  // namespace kelvra::test

// The SFTP session against a real OpenSSH sshd: the host key rules (the
// connect ends before any authentication), the logins, and each operation
// with the exact entries and refusals it gives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "Sshd.h"
#include "TestSupport.h"
#include "sftp/SftpSession.h"

namespace kelvra {
namespace {

using test::SshdServer;
using test::TempDir;

#define SKIP_WITHOUT_SSHD()                                                 \
    if (std::string why = SshdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why

// Each test gets a new fixture, so its own sshd, temporary folder and trace. Tests may rewrite
// known_hosts, swap the server or authorize keys without touching one another. Where sshd can't
// run, SetUp skips before server is made, and the test body, which dereferences server throughout,
// is not run.
class SftpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = SshdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        // An agent of whoever runs the tests could otherwise offer keys of its own. The one test
        // that wants an agent sets the variable itself.
        unsetenv("SSH_AUTH_SOCK");
        server = std::make_unique<SshdServer>();
        test::WriteFile(tmp / "known_hosts", server->KnownHostsLine());
    }
    // Gives a session that is set up but not yet connected, so that a test can still change its
    // key file, pin or streams before Connect. Port and key are read from server at the call:
    // after server is replaced, a new Session is needed. The trace callback holds this fixture, so
    // the session must not outlive the test.
    std::unique_ptr<SftpSession> Session(const std::string& host = "127.0.0.1") {
        auto s = std::make_unique<SftpSession>();
        s->SetHost(host);
        s->SetPort(server->port());
        s->SetUser(SshdServer::user());
        s->SetKeyFile(server->clientKey());
        s->SetKnownHostsFile(tmp / "known_hosts");
        s->SetTimeout(30);
        s->SetTrace([this](TraceDirection, const std::string& line) { trace += line + "\n"; });
        return s;
    }
    // Whether the server saw any authentication request.
    bool AuthenticationTried() const { return server->Log().find("userauth-request") != std::string::npos; }

    TempDir tmp;
    // Declared after tmp and so destroyed before it: the server is gone by the time the temporary
    // folder goes.
    std::unique_ptr<SshdServer> server;
    // Grows over all sessions of a test. Clear it before looking for a line that an earlier step
    // may already have written.
    std::string trace;
};

// Three connects must fail at the host key and one pinned connect must succeed. The order matters:
// the server's log is never reset, so the successful login has to come last, or
// AuthenticationTried would be true for the refusals too.
TEST_F(SftpSessionTest, HostKeyRules) {
    const std::string fp = server->hostKeyFingerprint();
    const std::string where = "127.0.0.1:" + std::to_string(server->port());
    // The command the messages suggest, with WC literally in it. Case::pin below is something
    // else: the fingerprint handed to the session, empty for no pin.
    const std::string pin = "kelvra-cli config WC HostKeyFingerprint " + fp;
    // A key of another server, in known_hosts under this one's name.
    test::MakeKeyPair(tmp / "other");
    std::string other = test::ReadFile(tmp / "other.pub");
    // A .pub file reads type, key, comment. Cutting the comment leaves the two fields a
    // known_hosts line wants after the host.
    other = other.substr(0, other.find(" kelvra-test"));
    // known_hosts writes a host on a port other than 22 as [host]:port; without the brackets the
    // entry would not be found, and the case would test an unknown key instead of a changed one.
    const std::string otherLine = "[127.0.0.1]:" + std::to_string(server->port()) + " " + other + "\n";
    struct Case {
        const char* name;
        std::string knownHosts, pin, error;
    } cases[] = {
        {"unknown", "", "",
         "The host key of " + where + " is not known: the server shows the ssh-ed25519 key " + fp +
             ". Check that fingerprint with the server's administrator, then pin it: " + pin +
             " (or connect once with ssh, which adds it to ~/.ssh/known_hosts)"},
        {"changed in known_hosts", otherLine, "",
         "The host key of " + where + " has changed: the server shows the ssh-ed25519 key " + fp +
             ", which ~/.ssh/known_hosts does not hold for it. Someone may be posing as the server; "
             "nothing was sent. If its administrator changed the key, pin the new one: " + pin},
        {"another pinned", server->KnownHostsLine(), "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         "The host key of " + where + " has changed: the server shows the ssh-ed25519 key " + fp +
             ", but HostKeyFingerprint pins SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA. Someone "
             "may be posing as the server; nothing was sent. If its administrator changed the key, "
             "pin the new one: " + pin},
    };
    // In the last case known_hosts holds the server's right key and the connect still fails: a pin
    // that is set decides alone, and known_hosts can't overrule it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFile(tmp / "known_hosts", c.knownHosts);
        auto s = Session();
        // Gives the session a password besides the key file, so there is something it could send
        // too early; the log check below shows that neither was tried.
        s->SetPassword("not-to-be-sent");
        s->SetHostKeyPin(c.pin);
        EXPECT_THROW_MSG(s->Connect(), NetError, c.error);
        EXPECT_FALSE(s->Connected());
        EXPECT_FALSE(AuthenticationTried()) << server->Log();
    }
    // Pinned: known_hosts is not needed at all.
    test::WriteFile(tmp / "known_hosts", "");
    auto s = Session();
    s->SetHostKeyPin(fp);
    s->Connect();
    EXPECT_TRUE(s->Connected());
    EXPECT_TRUE(s->ListFolder("/site").empty());
    EXPECT_TRUE(AuthenticationTried());  // the log shows what the cases above lack
}

// Goes through a key the server doesn't know, a key locked by a passphrase, and a key held only by
// an agent. The trace tells which way was used.
TEST_F(SftpSessionTest, LoginsByKeyFileAgentAndTheirRefusal) {
    const std::string where = "127.0.0.1:" + std::to_string(server->port());
    test::MakeKeyPair(tmp / "stranger");
    {
        auto s = Session();
        s->SetKeyFile(tmp / "stranger");
        s->SetPassword("a password the server doesn't take");
        EXPECT_THROW_MSG(
            s->Connect(), RemoteRefused,
            "The server refused the login of nobody at " + where +
                ": it refused the key file " + (tmp / "stranger") +
                " (it takes: publickey); load the key into ssh-agent (ssh-add), set KeyFile "
                "(kelvra-cli config WC KeyFile ~/.ssh/id_ed25519), or give the password");
        // The password was set on the session, yet the trace, which users may see, must not hold
        // it.
        EXPECT_EQ(trace.find("a password"), std::string::npos);
    }
    {
        // A key with a passphrase: the password is its passphrase, and a
        // wrong one is named as the reason before anything is sent.
        test::MakeKeyPair(tmp / "locked", "the passphrase");
        // The server accepts this key, so the passphrase is all that can make the first connect
        // fail.
        server->Authorize(tmp / "locked.pub");
        auto s = Session();
        s->SetKeyFile(tmp / "locked");
        s->SetPassword("not it");
        EXPECT_THROW_MSG(s->Connect(), FileError,
                         (tmp / "locked") + ": can't be read as a private key (a wrong or missing passphrase, "
                         "or not a key): give its passphrase as the password, or set KeyFile to another file");
        // The same session object is used again: a Connect that failed over the key leaves it fit
        // for another try with a new password.
        s->SetPassword("the passphrase");
        s->Connect();
        EXPECT_TRUE(s->Connected());
        EXPECT_NE(trace.find("publickey (" + (tmp / "locked") + ")"), std::string::npos) << trace;
    }
    test::SshAgent agent;
    agent.Add(server->clientKey());
    setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    auto s = Session();
    // Without a key file, the agent is the only source of a key the server accepts.
    s->SetKeyFile("");
    s->Connect();
    unsetenv("SSH_AUTH_SOCK");
    EXPECT_TRUE(s->Connected());
    EXPECT_NE(trace.find("publickey (ssh-agent)"), std::string::npos) << trace;
}

// The held rename of the last upload goes out with the next store: a
// refused one is reported and doesn't stop the store.
TEST_F(SftpSessionTest, RenameAndStoreInOneFlight) {
    const std::string site = server->site();
    test::WriteFile(site + "/.a.tmp", "new a");
    test::WriteFile(site + "/a", "old a");
    server->GiveSiteToUser();
    test::WriteFile(tmp / "b", "new b");
    auto s = Session();
    s->Connect();
    struct Case {
        const char* from;
        std::optional<std::string> refusal;
    };
    // The order of the cases counts. The first moves .a.tmp over a; the second names a source that
    // doesn't exist, so a keeps "new a" from the first round, and the same checks hold for both.
    for (const Case& c : {Case{"/site/.a.tmp", std::nullopt}, Case{"/site/missing", "rename /site/missing /site/a: No such file"}}) {
        SCOPED_TRACE(c.from);
        RenameOutcome renamed;
        s->RenameAndStore(c.from, "/site/a", renamed, tmp / "b", "/site/.b.tmp");
        EXPECT_TRUE(renamed.answered);
        EXPECT_EQ(renamed.refused ? std::optional<std::string>(ShownMessage(*renamed.refused)) : std::nullopt,
                  c.refusal);
        EXPECT_EQ(test::ReadFile(site + "/a"), "new a");
        EXPECT_EQ(test::ReadFile(site + "/.b.tmp"), "new b");
    }
    // Matched as one piece to fix the order: the store's open is sent, then the held rename, and
    // only then the 5 bytes of "new b" are reported.
    EXPECT_NE(trace.find("open /site/.b.tmp (write)\nrename /site/.a.tmp /site/a\n5 bytes\n"), std::string::npos) << trace;
}

// A download of 64 MiB or more reads its parts over the connections
// SetStreams allows, each written at its place; without it, one connection
// reads all, as before.
TEST_F(SftpSessionTest, LargeDownloadOverSeveralConnections) {
    const std::string site = server->site();
    // Each 4 KiB block numbered, so that a part written at the wrong place
    // shows; the size no multiple of a part or a request.
    std::string content;
    // The loop overshoots and the resize below trims: 16386 blocks of 4096 make 67117056 bytes,
    // cut to 67113864, so the last block, number 16385, keeps 904 bytes.
    for (uint32_t block = 0; content.size() < (size_t{64} << 20) + 5000; ++block)
        content += std::to_string(block) + std::string(4096 - std::to_string(block).size(), '.');
    content.resize((size_t{64} << 20) + 5000);
    test::WriteFile(site + "/large.bin", content);
    server->GiveSiteToUser();
    // Counts the logins in the server's log, one per connection. The log keeps growing, so each
    // round compares with the count taken before it.
    auto logins = [&] {
        const std::string log = server->Log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    for (int streams : {1, 3}) {
        SCOPED_TRACE(streams);
        trace.clear();
        const size_t before = logins();
        auto s = Session();
        // With 1 the setter is not called at all, so that round checks the default.
        if (streams > 1) s->SetStreams(streams);
        s->Connect();
        int64_t last = 0;
        s->Retrieve("/site/large.bin", tmp / "large.bin", [&](int64_t done, int64_t total) {
            EXPECT_EQ(total, static_cast<int64_t>(content.size()));
            // Parts may finish in any order over several connections, but the reported progress
            // must never go back.
            EXPECT_GE(done, last);
            last = done;
        });
        EXPECT_EQ(last, static_cast<int64_t>(content.size()));
        // Not EXPECT_EQ, which would print both 64 MiB strings on a mismatch.
        EXPECT_TRUE(test::ReadFile(tmp / "large.bin") == content);
        const bool split = trace.find("over 3 connections") != std::string::npos;
        EXPECT_EQ(split, streams == 3) << trace;
        s->Disconnect();
        // The session's own login counts too: with 3 streams, Connect makes one and the download
        // two more.
        EXPECT_EQ(logins() - before, static_cast<size_t>(streams));
    }
}

TEST_F(SftpSessionTest, OperationsOverIPv4AndIPv6) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        if (std::string(host) == "::1") {
            // The second server has its own port and known_hosts line, so the file is rewritten
            // before a session is made.
            server = std::make_unique<SshdServer>("::1");
            test::WriteFile(tmp / "known_hosts", server->KnownHostsLine());
        }
        const std::string site = server->site();
        test::WriteFile(site + "/a b/ü.txt", "one\r\ntwo\n");
        test::WriteFile(site + "/big.bin", std::string(300000, 'x') + "end");
        // The target is relative so that it resolves both on this machine and inside the server's
        // chroot, where the paths differ.
        symlink("big.bin", (site + "/link").c_str());
        // The first stamp is the access time, the second the modification time. They differ by 123
        // seconds so that a mix-up shows: 1700000123 is 22:15:23 UTC, which the listing must give,
        // and 1700000000 would be 22:13:20.
        struct timeval stamps[2] = {{1700000000, 0}, {1700000123, 0}};
        utimes((site + "/big.bin").c_str(), stamps);
        server->GiveSiteToUser();
        auto s = Session(host);
        s->Connect();
        // The login lands in /site of the chroot, as the server names it.
        EXPECT_EQ(s->LoginFolder(), "/site");
        std::vector<RemoteEntry> root = s->ListFolder("/site");
        // The server lists in an order of its own; sorted by name, the indexes below are fixed.
        std::sort(root.begin(), root.end(), [](auto& a, auto& b) { return a.name < b.name; });
        ASSERT_EQ(root.size(), 3u);
        EXPECT_EQ(root[0].name, "a b");
        EXPECT_EQ(root[0].kind, EntryKind::Folder);
        EXPECT_EQ(root[1], (RemoteEntry{"big.bin", EntryKind::File, 300003, DateTime{2023, 11, 14, 22, 15, 23, 0},
                                        StampPrecision::Second, ""}));
        EXPECT_EQ(root[2].kind, EntryKind::Link);
        EXPECT_EQ(s->LinkLeadsTo("/site/link"), LinkTarget::File);
        EXPECT_EQ(s->LinkLeadsTo("/site/a b"), LinkTarget::Folder);

        // Bytes move unchanged whatever the transfer type; the download
        // pipelines its reads across the 32 KiB chunks.
        s->SetTransferType(TransferType::Ascii);
        s->Retrieve("/site/a b/ü.txt", tmp / "u.txt");
        EXPECT_EQ(test::ReadFile(tmp / "u.txt"), "one\r\ntwo\n");
        int64_t last = 0;
        // 300003 bytes are nine full chunks of 32768 and a tenth of 5091, so a short last read is
        // covered as well.
        s->Retrieve("/site/big.bin", tmp / "big.bin", [&](int64_t done, int64_t total) {
            EXPECT_EQ(total, 300003);
            last = done;
        });
        EXPECT_EQ(last, 300003);
        EXPECT_EQ(test::ReadFile(tmp / "big.bin"), test::ReadFile(site + "/big.bin"));

        s->MakeDir("/site/new dir");
        s->Store(tmp / "big.bin", "/site/new dir/ç.tmp");
        // The target gets other bytes than ç.tmp, so the comparison after the rename proves that
        // it was replaced.
        s->Store(tmp / "u.txt", "/site/new dir/ç");
        EXPECT_EQ(s->HasFile("/site/new dir/ç"), std::optional<bool>(true));
        EXPECT_EQ(s->HasFile("/site/new dir/none"), std::optional<bool>(false));
        // A rename replaces an existing file at once (posix-rename@openssh.com).
        s->Rename("/site/new dir/ç.tmp", "/site/new dir/ç");
        EXPECT_NE(trace.find("rename /site/new dir/ç.tmp /site/new dir/ç"), std::string::npos);
        EXPECT_EQ(test::ReadFile(site + "/new dir/ç"), test::ReadFile(tmp / "big.bin"));
        try {
            s->Rename("/site/missing", "/site/else");
            ADD_FAILURE() << "renamed a missing file";
        } catch (const RemoteRefused& e) {
            EXPECT_EQ(e.kind(), RemoteRefused::Kind::NotFound);
            // It is the source that is missing here, so the refusal must not be put down to the
            // target.
            EXPECT_FALSE(s->RefusedAtTarget(e));
            EXPECT_EQ(ShownMessage(e), "rename /site/missing /site/else: No such file");
        }
        EXPECT_EQ(s->ListFolderIfThere("/site/missing/"), std::nullopt);
        s->DeleteFile("/site/new dir/ç");
        // Works only because the folder is empty by now: the rename took ç.tmp away and the line
        // above deleted ç.
        s->RemoveDir("/site/new dir");
        EXPECT_FALSE(test::Exists(site + "/new dir"));
        s->KeepAlive();
        // A connection the server dropped between two operations is logged
        // in again by the next one; not where that is turned off.
        trace.clear();
        server->DropSessions();
        // The caller sees nothing of the drop but the trace line: the listing still gives the
        // three entries made at the start.
        EXPECT_EQ(s->ListFolder("/site").size(), 3u);
        EXPECT_NE(trace.find("the connection was lost; logging in again"), std::string::npos) << trace;
        s->SetLoginAgain(false);
        server->DropSessions();
        EXPECT_THROW(s->ListFolder("/site"), NetError);
        EXPECT_FALSE(s->Connected());
        // So also after a Disconnect of the caller's.
        s->Disconnect();
        s->SetLoginAgain(true);
        EXPECT_EQ(s->ListFolder("/site").size(), 3u);
        EXPECT_NE(trace.find("the connection was lost; logging in again"), std::string::npos);
        s->SetLoginAgain(false);
        s->Disconnect();
        EXPECT_THROW(s->ListFolder("/site"), NetError);
        // Turning off the login of its own accord doesn't stop an explicit Connect. After Abort,
        // the next operation reports "Aborted" as its reason.
        s->Connect();
        s->Abort();
        EXPECT_THROW_MSG(s->ListFolder("/site"), NetError, "Aborted");
    }
}

}  // namespace
}  // namespace kelvra

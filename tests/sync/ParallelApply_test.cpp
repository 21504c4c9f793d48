// Check-out and check-in over several sessions against pyftpdlib and vsftpd:
// on a tree with nested new folders, deletions, a failing entry and a
// conflict, four sessions give the trees, baselines, log, failed list and
// conflicts of one; extra logins the server refuses are done without.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <climits>
#include <mutex>

#include "text/Errors.h"
#include "text/Settings.h"
#include "remote/OpenRemote.h"
#include "remote/SessionPool.h"
#include "SyncFixture.h"
#include "Proftpd.h"
#include "TestCerts.h"
#include "Vsftpd.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

constexpr time_t kEdit = 1044187200;  // 2003-02-02 12:00 UTC

// The log lines and what each entry came to, in the order they came.
class OrderLog : public RecordingLog {
public:
    // stopAfter: the user stops the apply once that many entries are done.
    explicit OrderLog(size_t stopAfter = SIZE_MAX) : stopAfter_(stopAfter) {}
    void EntryDone(int index, ApplyAction) override {
        done.push_back(index);
        if (done.size() >= stopAfter_) stopped_ = true;
    }
    bool Stopped() const override { return stopped_; }
    void Transfers(int, const std::vector<RunningTransfer>& running) override {
        for (size_t i = 1; i < running.size(); ++i)
            if (running[i - 1].index >= running[i].index) outOfOrder = true;
        most = std::max(most, running.size());
    }
    std::vector<int> done;
    size_t most = 0;  // transfers seen running at once
    bool outOfOrder = false;

private:
    const size_t stopAfter_;
    std::atomic<bool> stopped_{false};
};

// A baseline's lines with the stamps cut off: downloads and uploads are
// stamped when they land, which differs from run to run.
std::vector<std::string> Unstamped(const std::string& file) {
    StringList list;
    LoadIfExists(list, file);
    std::vector<std::string> out;
    for (const std::string& line : list.lines()) out.push_back(line.substr(0, line.rfind('@')));
    return out;
}

// Everything an apply leaves that must not depend on the sessions it ran over.
struct Outcome {
    std::vector<std::string> log;
    std::vector<int> done;
    std::vector<FailedEntry> failed;
    std::vector<std::string> conflicts;
    std::map<std::string, std::string> localTree, remoteTree;
    std::vector<std::string> lastLocal, lastRemote, nextCheckout, nextCheckin;
    std::string error;
};

void ExpectSame(const Outcome& one, const Outcome& many) {
    EXPECT_EQ(many.log, one.log);
    EXPECT_EQ(many.done, one.done);
    EXPECT_EQ(many.failed, one.failed);
    EXPECT_EQ(many.conflicts, one.conflicts);
    EXPECT_EQ(many.localTree, one.localTree);
    EXPECT_EQ(many.remoteTree, one.remoteTree);
    EXPECT_EQ(many.lastLocal, one.lastLocal);
    EXPECT_EQ(many.lastRemote, one.lastRemote);
    EXPECT_EQ(many.nextCheckout, one.nextCheckout);
    EXPECT_EQ(many.nextCheckin, one.nextCheckin);
    EXPECT_EQ(many.error, one.error);
}

// A working copy in local/ against /site of a fresh server over remote/,
// in passive mode: with many tests running side by side on one loopback
// address, active data connections of vsftpd failed now and then even for
// one session ("Failure writing network stream."), and four sessions per
// test make that likelier.
class Site {
public:
    // server: "pyftpdlib", "vsftpd", "proftpd" or "proftpd_tls" (mod_tls,
    // TLS 1.3).
    explicit Site(const std::string& server, const std::vector<std::string>& vsftpdConfig = {},
                  const RealFtpOptions& pyOptions = {}) {
        MakeDirs(served / "site");
        MakeDirs(tmp / "local");
        CheckoutNewFields fields;
        if (server.rfind("proftpd", 0) == 0) {
            test::ProftpdOptions options;
            if (server == "proftpd_tls") {
                ca = std::make_unique<test::TestCa>(tmp.path());
                const test::CertFiles cert = ca->Issue("server", {"IP:127.0.0.1"});
                setenv("SSL_CERT_FILE", ca->CertFile().c_str(), 1);
                options.tlsCert = cert.cert;
                options.tlsKey = cert.key;
                fields.tls = true;
            }
            pro = std::make_unique<test::ProftpdServer>(served.path(), options);
            fields.ftpPort = std::to_string(pro->port());
            login = {pro->user(), pro->password()};
        } else if (server == "vsftpd") {
            vs = std::make_unique<VsftpdServer>(served.path(), vsftpdConfig);
            fields.ftpPort = std::to_string(vs->port());
            login = {vs->user(), vs->password()};
        } else {
            py = std::make_unique<RealFtpServer>(served.path(), "user", "secret", pyOptions);
            fields.ftpPort = std::to_string(py->port());
            login = {py->user(), py->password()};
        }
        fields.passive = true;
        fields.localRoot = tmp / "local";
        fields.ftpHost = "127.0.0.1";
        fields.ftpDir = "/site";
        fields.createShortcut = false;
        CreateCheckout(fields, "/usr/bin/kelvra");
        wc = WorkingCopy::Open(tmp / "local");
        session = OpenRemote(wc.settings, login, Trace());
        session->Connect();
    }

    std::string remote(const std::string& rel) const { return served / ("site" + rel); }
    std::string local(const std::string& rel) const { return tmp / ("local" + rel); }
    void Served() const {
        if (vs) vs->GiveTreeToUser();
        if (pro) pro->GiveTreeToUser();
    }
    TraceFn Trace() {
        return [this](TraceDirection dir, const std::string& line) {
            std::lock_guard<std::mutex> hold(lock);
            if (dir == TraceDirection::Note) notes.push_back(line);
        };
    }

    // Files and folders given as path -> bytes ("" a folder) on both sides,
    // checked out once.
    void Start(const std::map<std::string, std::string>& tree) {
        for (const auto& [path, bytes] : tree)
            bytes.empty() ? MakeDirs(remote(path)) : WriteFile(remote(path), bytes);
        SetTreeMTime(served / "site", kOld);
        Served();
        RecordingLog log;
        ASSERT_TRUE(CheckoutApply(wc, *session, AllChecked(CheckoutPrepare(wc, *session).changes), log).Clean());
    }

    // The apply over count sessions of what Prepare offers; between Prepare
    // and apply, betweenSteps runs (to make an entry fail).
    Outcome Apply(bool checkout, int count, const std::function<void()>& betweenSteps,
                  OrderLog&& log = OrderLog()) {
        Outcome o;
        PrepareResult prep = checkout ? CheckoutPrepare(wc, *session) : CheckinPrepare(wc);
        changes = Lines(prep.changes);
        betweenSteps();
        try {
            SessionPool pool(*session, wc.settings, login, count, Trace());
            ApplyResult r = checkout ? CheckoutApply(wc, pool, AllChecked(prep.changes), log)
                                     : CheckinApply(wc, pool, AllChecked(prep.changes), log);
            o.failed = r.failed;
            o.conflicts = r.conflicts;
        } catch (const KelvraError& e) {
            o.error = e.what();
        }
        EXPECT_FALSE(log.outOfOrder);
        most = log.most;
        // The working copy's own folder differs from run to run.
        const std::string root = local("");
        auto rooted = [&root](std::string text) {
            for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "LOCAL");
            return text;
        };
        for (FailedEntry& f : o.failed) f.reason = rooted(f.reason);
        for (const std::string& line : log.lines) o.log.push_back(rooted(line));
        o.done = log.done;
        o.localTree = TreeOf(local(""));
        o.remoteTree = TreeOf(remote(""));
        o.lastLocal = Unstamped(wc.MetaFile(kFileLastLocal));
        o.lastRemote = Unstamped(wc.MetaFile(kFileLastRemote));
        o.nextCheckout = Lines(CheckoutPrepare(wc, *session).changes);
        o.nextCheckin = Lines(CheckinPrepare(wc).changes);
        return o;
    }

    TempDir tmp;
    TempDir served;
    std::unique_ptr<RealFtpServer> py;
    std::unique_ptr<VsftpdServer> vs;
    std::unique_ptr<test::TestCa> ca;
    std::unique_ptr<test::ProftpdServer> pro;
    RemoteLogin login;
    WorkingCopy wc;
    std::unique_ptr<Remote> session;
    std::mutex lock;
    std::vector<std::string> notes;
    size_t most = 0;
    std::vector<std::string> changes;  // what the last Prepare offered
};

// The tree both directions start from.
const std::map<std::string, std::string> kStart = {
    {"/keep.txt", "k"},  {"/conflict.txt", "c"}, {"/gone", ""},    {"/gone/a.txt", "a"},
    {"/gone/b.txt", "b"}, {"/d1", ""},           {"/d1/x.txt", "x"}, {"/doomed.txt", "d"}};

// The server's side changes: nested new folders, a folder of many files,
// a modified file, a folder and a file deleted, a conflict with a local
// edit; the new /fail.bin vanishes between Prepare and apply.
void ChangeRemote(Site& site) {
    for (const char* path : {"/n1/n2/n3/deep.txt", "/n1/n2/mid.txt", "/n1/top.txt", "/fail.bin"})
        WriteFile(site.remote(path), std::string(300, 'n'));
    for (int i = 0; i < 12; ++i) WriteFile(site.remote("/many/f" + std::to_string(10 + i) + ".bin"), std::string(2000 + i, 'm'));
    WriteFile(site.remote("/d1/x.txt"), "x changed");
    WriteFile(site.remote("/conflict.txt"), "theirs");
    fs::remove_all(site.remote("/gone"));
    ::unlink(site.remote("/doomed.txt").c_str());
    SetTreeMTime(site.served / "site", kEdit);
    site.Served();
    WriteFile(site.local("/conflict.txt"), "mine");
    SetMTime(site.local("/conflict.txt"), kEdit);
}

Outcome CheckoutOn(Site& site, int count, OrderLog&& log = OrderLog()) {
    site.Start(kStart);
    ChangeRemote(site);
    return site.Apply(true, count, [&] { ::unlink(site.remote("/fail.bin").c_str()); }, std::move(log));
}

Outcome CheckoutOver(const std::string& server, int count, size_t* most = nullptr) {
    Site site(server);
    Outcome o = CheckoutOn(site, count);
    if (most) *most = site.most;
    return o;
}

// The local side's changes, the same kinds the other way; the new
// /fail.txt vanishes between Prepare and apply.
void ChangeLocal(Site& site) {
    for (const char* path : {"/n1/n2/n3/deep.txt", "/n1/n2/mid.txt", "/n1/top.txt", "/fail.txt"})
        WriteFile(site.local(path), std::string(300, 'n'));
    for (int i = 0; i < 12; ++i) WriteFile(site.local("/many/f" + std::to_string(10 + i) + ".bin"), std::string(2000 + i, 'm'));
    WriteFile(site.local("/d1/x.txt"), "x changed");
    WriteFile(site.local("/conflict.txt"), "mine");
    fs::remove_all(site.local("/gone"));
    ::unlink(site.local("/doomed.txt").c_str());
    SetTreeMTime(site.local(""), kEdit);
    WriteFile(site.remote("/conflict.txt"), "theirs");
    SetMTime(site.remote("/conflict.txt"), kEdit);
    site.Served();
}

Outcome CheckinOn(Site& site, int count) {
    site.Start(kStart);
    ChangeLocal(site);
    return site.Apply(false, count, [&] { ::unlink(site.local("/fail.txt").c_str()); });
}

Outcome CheckinOver(const std::string& server, int count) {
    Site site(server);
    return CheckinOn(site, count);
}

class ParallelApply : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        vsftpd_ = GetParam() == "vsftpd";
        if (vsftpd_)
            if (std::string why = VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (GetParam().rfind("proftpd", 0) == 0)
            if (std::string why = test::ProftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
    bool vsftpd_ = false;
};

INSTANTIATE_TEST_SUITE_P(Servers, ParallelApply, ::testing::Values("pyftpdlib", "vsftpd", "proftpd", "proftpd_tls"),
                         [](const auto& info) { return info.param; });

TEST_P(ParallelApply, ACheckoutOverFourSessionsIsTheCheckoutOverOne) {
    const Outcome one = CheckoutOver(GetParam(), 1);
    ASSERT_EQ(one.error, "");
    // The case is all there: the comparison is worth making.
    EXPECT_EQ(one.failed.size(), 1u);
    EXPECT_EQ(one.conflicts, std::vector<std::string>{"/conflict.txt"});
    EXPECT_EQ(one.localTree.at("/n1/n2/n3/deep.txt"), std::string(300, 'n'));
    EXPECT_FALSE(one.localTree.count("/doomed.txt"));
    EXPECT_EQ(one.nextCheckout, std::vector<std::string>{"/conflict.txt=mod"});
    size_t most = 0;
    ExpectSame(one, CheckoutOver(GetParam(), 4, &most));
    EXPECT_GE(most, 1u);
}

TEST_P(ParallelApply, ACheckinOverFourSessionsIsTheCheckinOverOne) {
    const Outcome one = CheckinOver(GetParam(), 1);
    ASSERT_EQ(one.error, "");
    EXPECT_EQ(one.failed.size(), 1u);
    EXPECT_EQ(one.conflicts, std::vector<std::string>{"/conflict.txt"});
    EXPECT_EQ(one.remoteTree.at("/n1/n2/n3/deep.txt"), std::string(300, 'n'));
    EXPECT_FALSE(one.remoteTree.count("/doomed.txt"));
    EXPECT_EQ(one.nextCheckin, std::vector<std::string>{"/conflict.txt=mod"});
    ExpectSame(one, CheckinOver(GetParam(), 4));
}

// The server drops the first extra session to log in at its first
// transfer: it is done without, its entry runs on another session, and the
// outcome is that of one session, the upload's temporary file gone too.
TEST(ParallelApplyPyftpdlib, AnExtraSessionDroppedIsDoneWithout) {
    RealFtpOptions drop;
    drop.dropLogin = 2;  // the first login is the test's own session
    const Outcome oneOut = CheckoutOver("pyftpdlib", 1);
    Site out("pyftpdlib", {}, drop);
    ExpectSame(oneOut, CheckoutOn(out, 4));
    const Outcome oneIn = CheckinOver("pyftpdlib", 1);
    Site in("pyftpdlib", {}, drop);
    ExpectSame(oneIn, CheckinOn(in, 4));
    for (Site* site : {&out, &in})
        for (const std::string& note : site->notes)
            if (note.rfind("Session 2 ", 0) == 0 || note.rfind("Session 3 ", 0) == 0 || note.rfind("Session 4 ", 0) == 0)
                EXPECT_NE(note.find(" failed ("), std::string::npos) << note;
}

// The same with the drop at the RNFR after the session's first upload,
// which goes out with its second upload's PORT and STOR: both entries run
// again on another session, and the outcome is that of one session.
TEST(ParallelApplyPyftpdlib, AnExtraSessionDroppedWithARenameHeldIsDoneWithout) {
    RealFtpOptions drop;
    drop.dropLogin = 2;
    drop.dropAfter = 1;
    const Outcome one = CheckinOver("pyftpdlib", 1);
    Site in("pyftpdlib", {}, drop);
    ExpectSame(one, CheckinOn(in, 4));
}

// Stopped by the user after five entries: what completed is kept (the next
// Prepare offers exactly the entries not done), and a rerun over four
// sessions ends as a run that was not stopped.
TEST_P(ParallelApply, AStoppedCheckoutKeepsWhatCompletedAndRunsAgain) {
    const Outcome whole = CheckoutOver(GetParam(), 1);
    Site site(GetParam());
    const Outcome stopped = CheckoutOn(site, 4, OrderLog(5));
    EXPECT_EQ(stopped.error, "Aborted");
    ASSERT_GE(stopped.done.size(), 5u);
    std::set<std::string> left(site.changes.begin(), site.changes.end());
    for (int index : stopped.done) left.erase(site.changes[static_cast<size_t>(index)]);
    left.erase("/fail.bin=new");  // gone from the server since
    EXPECT_EQ(std::set<std::string>(stopped.nextCheckout.begin(), stopped.nextCheckout.end()), left);
    const Outcome again = site.Apply(true, 4, [] {});
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.localTree, whole.localTree);
    // The same lines; those added by the rerun come after the others.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(again.lastLocal), sorted(whole.lastLocal));
    EXPECT_EQ(sorted(again.lastRemote), sorted(whole.lastRemote));
    EXPECT_EQ(again.nextCheckout, whole.nextCheckout);
    EXPECT_EQ(again.nextCheckin, whole.nextCheckin);
}

// Two connections from one address: of four sessions two are refused (or
// still logging in when the work is done), each named in the trace, and the
// apply goes on over the two that stand.
TEST(ParallelApplyVsftpd, ExtraLoginsRefusedAreDoneWithout) {
    if (std::string why = VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    Site site("vsftpd", {"max_per_ip=2"});
    site.Start(kStart);
    for (int i = 0; i < 12; ++i) WriteFile(site.remote("/many/f" + std::to_string(10 + i) + ".bin"), "m");
    site.Served();
    const Outcome many = site.Apply(true, 4, [] {});
    EXPECT_EQ(many.error, "");
    EXPECT_TRUE(many.failed.empty());
    EXPECT_EQ(many.localTree.size(), kStart.size() + 13);
    EXPECT_EQ(many.localTree.at("/many/f21.bin"), "m");
    EXPECT_TRUE(many.nextCheckout.empty());
    ASSERT_FALSE(site.notes.empty());
    for (const std::string& note : site.notes)
        EXPECT_TRUE(note.find(" could not log in (There are too many connections from your internet "
                              "address.); going on without it") != std::string::npos ||
                    note.find(" not needed any more: its login stopped") != std::string::npos)
            << note;
}

}  // namespace
}  // namespace kelvra::test

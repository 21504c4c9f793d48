// What each side's walk leaves out, end to end against pyftpdlib. Names
// that begin with ".": what the local walk leaves out is never compared
// with last.local, so a site's access rules checked out are never offered
// as deleted, while last.local keeps what the check-out wrote there for its
// conflict test; with DotFiles=1 they are checked in like any other file,
// the metadata folder and temporary files still left out. A remote link
// that leads nowhere is left out with a warning instead of failing every
// check-out.

#include <unistd.h>

#include <algorithm>

#include "SyncFixture.h"
#include "text/Settings.h"

namespace kelvra::test {
namespace {

constexpr time_t kEdit = 1044187200;  // 2003-02-02 12:00 UTC

// The paths of a baseline file.
std::vector<std::string> PathsOf(const std::string& file) {
    StringList list;
    LoadIfExists(list, file);
    std::vector<std::string> out;
    for (const std::string& line : list.lines()) out.emplace_back(StringList::NameOf(line));
    return out;
}

class DotFiles : public SyncTest {
protected:
    // A site whose dot names the server lists like any other.
    void MakeSite() {
        WriteFile(remote("/.htaccess"), "Deny from all");
        WriteFile(remote("/.well-known/acme"), "token");
        WriteFile(remote("/sub/.user.ini"), "x=1");
        WriteFile(remote("/sub/page.html"), "page");
        WriteFile(remote("/index.html"), "home");
        SetTreeMTime(remoteSite(), kOld);
    }
    void SetDotFiles() {
        wc.settings.SetValue(kKeyDotFiles, "1");
        wc.settings.SaveToFile(wc.MetaFile(kFileFtpIni));
    }
};

// Without DotFiles a check-out writes the dot files it fetched; the
// check-in has nothing to offer, the server keeps them, and the mass-delete
// guard counts only what the check-in compares.
TEST_F(DotFiles, CheckedOutDotFilesAreNeverOfferedAsDeleted) {
    MakeSite();
    CheckoutAll();
    EXPECT_EQ(ReadFile(local("/.htaccess")), "Deny from all");
    EXPECT_EQ(ReadFile(local("/sub/.user.ini")), "x=1");

    PrepareResult in = CheckinPrepare(wc, &session);
    EXPECT_TRUE(in.Empty()) << in.changes.Text();
    EXPECT_EQ(CheckMassDelete(wc, false, CheckList{}).baselineEntries, 3);
    CheckinAll();
    for (const char* p : {"/.htaccess", "/.well-known/acme", "/sub/.user.ini"}) EXPECT_TRUE(Exists(remote(p))) << p;
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
    EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
}

// A colleague's later change of a dot file comes down as any other, and a
// local edit of one (not checked in without DotFiles) is a conflict, not
// overwritten; so is a colleague's deletion of one edited here.
TEST_F(DotFiles, LaterServerChangesOfDotFilesComeDownUnlessEditedHere) {
    MakeSite();
    CheckoutAll();
    WriteFile(remote("/.htaccess"), "Deny from some");
    SetMTime(remote("/.htaccess"), kEdit);
    ASSERT_EQ(0, ::unlink(remote("/.well-known/acme").c_str()));
    WriteFile(remote("/sub/.user.ini"), "x=2");
    SetMTime(remote("/sub/.user.ini"), kEdit);
    WriteFile(local("/sub/.user.ini"), "x=mine");
    SetMTime(local("/sub/.user.ini"), kEdit);
    PrepareResult out = CheckoutPrepare(wc, session);
    EXPECT_EQ(Lines(out.changes),
              (std::vector<std::string>{"/.htaccess=mod", "/.well-known=mod", "/.well-known/acme=del",
                                        "/sub/.user.ini=mod"}));
    EXPECT_EQ(out.conflicts, std::vector<std::string>{"/sub/.user.ini"});
    RecordingLog log;
    const ApplyResult r = CheckoutApply(wc, session, AllChecked(out.changes), log);
    EXPECT_EQ(r.conflicts, std::vector<std::string>{"/sub/.user.ini"});
    EXPECT_TRUE(r.failed.empty());
    EXPECT_EQ(ReadFile(local("/.htaccess")), "Deny from some");
    EXPECT_FALSE(Exists(local("/.well-known/acme")));
    EXPECT_EQ(ReadFile(local("/sub/.user.ini")), "x=mine");
    EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
}

// With DotFiles=1 the check-out's refresh takes the dot files in, a local
// edit of one is offered and uploaded; the metadata folder and temporary
// names stay out of the walk at every depth.
TEST_F(DotFiles, WithDotFilesALocalEditIsCheckedIn) {
    SetDotFiles();
    MakeSite();
    CheckoutAll();
    std::vector<std::string> paths = PathsOf(meta(kFileLastLocal));
    for (const char* p : {"/.htaccess", "/.well-known", "/.well-known/acme", "/sub/.user.ini"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
    EXPECT_TRUE(CheckinPrepare(wc, &session).Empty()) << CheckinPrepare(wc, &session).changes.Text();

    WriteFile(local("/.htaccess"), "Allow from all");
    SetMTime(local("/.htaccess"), kEdit);
    WriteFile(local("/sub/" + TemporaryName("page.html")), "left by a killed run");
    WriteFile(local("/sub/.kelvra/ftp.ini"), "FTPHost=elsewhere\n");
    PrepareResult in = CheckinPrepare(wc, &session);
    EXPECT_EQ(Lines(in.changes), std::vector<std::string>{"/.htaccess=mod"});
    EXPECT_TRUE(in.conflicts.empty());
    RecordingLog log;
    EXPECT_TRUE(CheckinApply(wc, session, AllChecked(in.changes), log).Clean());
    EXPECT_EQ(ReadFile(remote("/.htaccess")), "Allow from all");
    EXPECT_FALSE(Exists(remote("/.kelvra")));
    EXPECT_FALSE(Exists(remote("/sub/.kelvra")));
    EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
}

// A link whose target is gone is left out of the check-out with a warning:
// the check-out is clean and the next one has nothing to do.
TEST_F(SyncTest, ADanglingRemoteLinkIsLeftOutWithAWarning) {
    WriteFile(remote("/index.html"), "home");
    ASSERT_EQ(0, ::symlink("gone.html", remote("/old.html").c_str()));
    PrepareResult out = CheckoutPrepare(wc, session);
    EXPECT_EQ(Lines(out.changes), std::vector<std::string>{"/index.html=new"});
    ASSERT_EQ(out.issues.size(), 1u);
    EXPECT_EQ(out.issues[0].path, "/old.html");
    EXPECT_EQ(out.issues[0].reason, "symbolic link whose target can't be found; left out");
    RecordingLog log;
    EXPECT_TRUE(CheckoutApply(wc, session, AllChecked(out.changes), log).Clean());
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
    EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
}

}  // namespace
}  // namespace kelvra::test

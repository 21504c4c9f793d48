// The apply's planner as a table: each change word and kind against each
// state of the other side, with and without --overwrite; then what counts as
// done already, and the new baseline built from what completed.

#include <gtest/gtest.h>

#include "sync/Plan.h"
#include "TestSupport.h"

namespace kelvra {
namespace {

StringList ListOf(std::vector<std::string> lines) {
    StringList list;
    list.lines() = std::move(lines);
    return list;
}

// One action as text: kind, then the flags that are set.
std::string Describe(const Plan& plan, const PlannedAction& a, const CheckList& items, const LineViewList& otherNow) {
    static const char* const names[] = {"mkdir", "transfer", "delete", "keep-folder", "nothing"};
    std::string s = names[static_cast<int>(a.kind)];
    if (a.otherIsFolder) s += " other-is-folder";
    if (a.otherIsFile) s += " other-is-file";
    if (a.otherGone) s += " gone";
    if (const std::string_view other = OtherName(a, items, otherNow); !other.empty()) s += " other-name=" + std::string(other);
    if (a.Refused()) s += " refused: " + plan.refusals[a.refusal];
    return s;
}

// What the plan does with one item: its action, "conflict", "done" (done by
// an earlier stopped run) or "" (nothing planned).
std::string PlanOne(bool checkout, const std::string& item, const std::vector<std::string>& pending,
                    const std::vector<std::string>& baseline, const std::vector<std::string>& otherBase,
                    const std::vector<std::string>& otherNow, bool overwrite = false) {
    const CheckList items = {{item, true}};
    const StringList pl = ListOf(pending), bl = ListOf(baseline), obl = ListOf(otherBase), onl = ListOf(otherNow);
    const LineViewList p = LineViews(pl), b = LineViews(bl), ob = LineViews(obl), on = LineViews(onl);
    PlanInput in;
    in.checkout = checkout;
    in.items = &items;
    in.pending = &p;
    in.baseline = &b;
    in.otherBaseline = &ob;
    in.otherNow = &on;
    in.overwrite = overwrite;
    const Plan plan = MakePlan(in);
    if (!plan.conflicts.empty()) return "conflict";
    if (!plan.alreadyDone.empty()) return "done";
    if (plan.actions.empty()) return "";
    return Describe(plan, plan.actions.front(), items, on);
}

const std::string kOld = "5@20010101T120000", kNew = "6@20020202T120000";
const std::string kDir = "-1@20010101T120000", kDir2 = "-1@20020202T120000";
const std::string kMine = "7@20030303T120000";  // the other side's file as it stands, changed

TEST(Plan, EachWordAndKindAgainstTheOtherSide) {
    struct Case {
        const char* text;
        std::string item;
        std::vector<std::string> pending, baseline, otherBase, otherNow;
        std::string checkout, checkin;  // the outcome in each direction
    };
    const Case cases[] = {
        // New file.
        {"new file, nothing on the other side", "/f=new", {"/f=" + kNew}, {}, {}, {}, "transfer", "transfer"},
        {"new file, new on the other side too", "/f=new", {"/f=" + kNew}, {}, {}, {"/f=" + kMine},
         "conflict", "conflict"},
        {"new file, other side as its baseline", "/f=new", {"/f=" + kNew}, {}, {"/f=" + kOld},
         {"/f=" + kOld}, "transfer", "transfer"},
        {"new file where the other side has a folder", "/f=new", {"/f=" + kNew}, {}, {}, {"/f=" + kDir},
         "transfer other-is-folder", "transfer other-is-folder"},
        // Modified file.
        {"mod file, other side unchanged", "/f=mod", {"/f=" + kNew}, {"/f=" + kOld}, {"/f=" + kOld},
         {"/f=" + kOld}, "transfer", "transfer"},
        {"mod file, other side changed", "/f=mod", {"/f=" + kNew}, {"/f=" + kOld}, {"/f=" + kOld},
         {"/f=" + kMine}, "conflict", "conflict"},
        {"mod file, other side deleted it", "/f=mod", {"/f=" + kNew}, {"/f=" + kOld}, {"/f=" + kOld}, {},
         "transfer", "transfer"},
        {"mod file, the other side never had it", "/f=mod", {"/f=" + kNew}, {"/f=" + kOld}, {}, {},
         "transfer", "transfer"},
        // Deleted file.
        {"del file, other side unchanged", "/f=del", {}, {"/f=" + kOld}, {"/f=" + kOld}, {"/f=" + kOld},
         "delete", "delete"},
        {"del file, other side changed", "/f=del", {}, {"/f=" + kOld}, {"/f=" + kOld}, {"/f=" + kMine},
         "conflict", "conflict"},
        {"del file, gone on the other side already", "/f=del", {}, {"/f=" + kOld}, {"/f=" + kOld}, {},
         "delete gone", "delete gone"},
        {"del file, a folder on the other side", "/f=del", {}, {"/f=" + kOld}, {"/f=" + kOld},
         {"/f=" + kDir}, "delete other-is-folder gone", "delete other-is-folder gone"},
        // Folders: a check-in's "mod" folder sends nothing; one where the
        // other side has a file not as last applied is a conflict.
        {"new folder", "/d=new", {"/d=" + kDir}, {}, {}, {}, "mkdir", "mkdir"},
        {"new folder, a new file there on the other side", "/d=new", {"/d=" + kDir}, {}, {}, {"/d=" + kMine},
         "conflict", "conflict"},
        {"mod folder", "/d=mod", {"/d=" + kDir2}, {"/d=" + kDir}, {}, {}, "mkdir", "nothing"},
        {"del folder", "/d=del", {}, {"/d=" + kDir}, {"/d=" + kDir}, {"/d=" + kDir2}, "keep-folder",
         "keep-folder"},
        // A file that became a folder, and back.
        {"file became a folder", "/x=mod", {"/x=" + kDir}, {"/x=" + kOld}, {"/x=" + kOld}, {"/x=" + kOld},
         "mkdir other-is-file", "mkdir other-is-file"},
        {"file became a folder, the file changed on the other side", "/x=mod", {"/x=" + kDir}, {"/x=" + kOld},
         {"/x=" + kOld}, {"/x=" + kMine}, "conflict", "conflict"},
        {"folder became a file", "/x=mod", {"/x=" + kNew}, {"/x=" + kDir}, {"/x=" + kDir}, {"/x=" + kDir},
         "transfer other-is-folder", "transfer other-is-folder"},
        // Letter case changed on the side read: acted on under the name read now.
        {"renamed in letter case", "/Read.me=mod", {"/READ.ME=" + kNew}, {"/Read.me=" + kOld},
         {"/Read.me=" + kOld}, {"/Read.me=" + kOld}, "transfer other-name=/Read.me",
         "transfer other-name=/Read.me"},
        // Letter case changed on the other side: its file under that name is
        // the one written over or deleted.
        {"renamed in letter case on the other side", "/Read.me=mod", {"/Read.me=" + kNew}, {"/Read.me=" + kOld},
         {"/Read.me=" + kOld}, {"/READ.ME=" + kOld}, "transfer other-name=/READ.ME",
         "transfer other-name=/READ.ME"},
        {"deleted, renamed in letter case on the other side", "/Read.me=del", {}, {"/Read.me=" + kOld},
         {"/Read.me=" + kOld}, {"/READ.ME=" + kOld}, "delete other-name=/READ.ME", "delete other-name=/READ.ME"},
        // Paths that must not be acted on.
        {"path above the root", "/../x=new", {"/../x=" + kNew}, {}, {}, {},
         "transfer refused: refused: the path is not valid inside the working copy",
         "transfer refused: refused: the path is not valid inside the working copy"},
        {"path in the metadata folder", "/.kelvra/ftp.ini=new", {"/.kelvra/ftp.ini=" + kNew}, {}, {}, {},
         "transfer refused: refused: the path lies in the metadata folder",
         "transfer refused: refused: the path lies in the metadata folder"},
        {"baseline line without \"=\"", "=del", {}, {"garbage"}, {}, {}, "done", "done"},
        {"not in the pending snapshot", "/f=mod", {}, {"/f=" + kOld}, {}, {},
         "transfer refused: refused: the entry is not in the pending snapshot (run Prepare again)",
         "transfer refused: refused: the entry is not in the pending snapshot (run Prepare again)"},
        // Done by an apply that stopped after saving: baseline = pending.
        {"done already (mod)", "/f=mod", {"/f=" + kNew}, {"/f=" + kNew}, {}, {"/f=" + kMine}, "done", "done"},
        {"done already (del)", "/f=del", {}, {}, {}, {"/f=" + kMine}, "done", "done"},
        {"no change word", "/f=xyz", {"/f=" + kNew}, {}, {}, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PlanOne(true, c.item, c.pending, c.baseline, c.otherBase, c.otherNow), c.checkout);
        EXPECT_EQ(PlanOne(false, c.item, c.pending, c.baseline, c.otherBase, c.otherNow), c.checkin);
    }
}

TEST(Plan, OverwriteActsOnConflicts) {
    EXPECT_EQ(PlanOne(true, "/f=mod", {"/f=" + kNew}, {"/f=" + kOld}, {"/f=" + kOld}, {"/f=" + kMine}, true),
              "transfer");
    EXPECT_EQ(PlanOne(false, "/f=del", {}, {"/f=" + kOld}, {"/f=" + kOld}, {"/f=" + kMine}, true), "delete");
    EXPECT_EQ(PlanOne(true, "/x=mod", {"/x=" + kDir}, {"/x=" + kOld}, {"/x=" + kOld}, {"/x=" + kMine}, true),
              "mkdir other-is-file");
}

// The check list keeps each line (an empty one too) and its mark, from
// items or from a change list (all checked).
TEST(Plan, CheckListKeepsLinesAndMarks) {
    const CheckList items = {{"/a=new", false}, {"", true}, {"/a long path beyond a short string=del", true}};
    ASSERT_EQ(items.Count(), 3u);
    EXPECT_EQ(items.Line(0), "/a=new");
    EXPECT_EQ(items.Line(1), "");
    EXPECT_EQ(items.Line(2), "/a long path beyond a short string=del");
    EXPECT_FALSE(items.Checked(0));
    EXPECT_TRUE(items.Checked(2));
    CheckList fromChanges(ListOf({"/x=mod", "/y=new"}));
    fromChanges.SetChecked(1, false);
    EXPECT_EQ(fromChanges.Line(1), "/y=new");
    EXPECT_TRUE(fromChanges.Checked(0));
    EXPECT_FALSE(fromChanges.Checked(1));
    EXPECT_EQ(CheckList().Count(), 0u);
}

// Unchecked items plan nothing; a download onto a local folder waits until
// every deletion (those inside that folder included) is done.
TEST(Plan, OrderAndUncheckedItems) {
    const CheckList items = {{"/a=new", false}, {"/d=mod", true}, {"/d/x=del", true}, {"/e=new", true}};
    const StringList pendingList = ListOf({"/a=" + kNew, "/d=" + kNew, "/e=" + kNew});
    const StringList baselineList = ListOf({"/d=" + kDir, "/d/x=" + kOld});
    const StringList otherList = ListOf({"/d=" + kDir, "/d/x=" + kOld});
    const LineViewList pending = LineViews(pendingList), baseline = LineViews(baselineList);
    const LineViewList otherBase = LineViews(otherList), otherNow = LineViews(otherList);
    PlanInput in;
    in.items = &items;
    in.pending = &pending;
    in.baseline = &baseline;
    in.otherBaseline = &otherBase;
    in.otherNow = &otherNow;
    const Plan plan = MakePlan(in);
    std::vector<std::string> order;
    for (const PlannedAction& a : plan.actions) order.push_back(std::string(PathOf(a, items, pending)) + " " + Describe(plan, a, items, otherNow));
    EXPECT_EQ(order, (std::vector<std::string>{"/d/x delete", "/e transfer", "/d transfer other-is-folder"}));
    EXPECT_EQ(PathsToProbe(items, pending, baseline), (std::vector<std::string_view>{"/d", "/d/x", "/e"}));
}

// The new baseline: the pending snapshot with what did not complete put back,
// and the lines a mask now excludes (or a folder above them) carried over.
TEST(Plan, SaveBaselineFromWhatCompleted) {
    const StringList pending = ListOf({"/a=" + kNew, "/b=" + kNew, "/n=" + kNew, "/keep=" + kOld});
    const StringList baseline = ListOf({"/a=" + kOld, "/b=" + kOld, "/gone=" + kOld, "/keep=" + kOld,
                                        "/logs=" + kDir, "/logs/x.log=" + kOld, "/y.bak=" + kOld});
    const std::vector<ChangeItem> items = {{"/a=mod", true}, {"/b=mod", true}, {"/gone=del", true},
                                           {"/n=new", true}};
    // /a completed, /b failed, /gone not run, /n unchecked-like (not completed).
    const test::TempDir dir;
    SaveBaseline(LineViews(pending), LineViews(baseline), items, {true, false, false, false},
                 RemoteWalkRule("/logs;*.bak"), dir / "last.remote");
    StringList out;
    out.LoadFromFile(dir / "last.remote");
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"/a=" + kNew, "/b=" + kOld, "/keep=" + kOld,
                                                     "/gone=" + kOld, "/logs=" + kDir,
                                                     "/logs/x.log=" + kOld, "/y.bak=" + kOld}));
}

// A completed entry whose path the walk leaves out (the settings changed
// since Prepare: a dot name, DotFiles now off) keeps its baseline state: the
// old line, or none; it is never written from the pending snapshot.
TEST(Plan, SaveBaselineWritesNothingTheWalkLeavesOut) {
    const StringList pending = ListOf({"/.htaccess=" + kNew, "/.new=" + kNew, "/a=" + kNew});
    const StringList baseline = ListOf({"/.htaccess=" + kOld, "/a=" + kOld});
    const std::vector<ChangeItem> items = {{"/.htaccess=mod", true}, {"/.new=new", true}, {"/a=mod", true}};
    const test::TempDir dir;
    SaveBaseline(LineViews(pending), LineViews(baseline), items, {true, true, true}, LocalWalkRule(),
                 dir / "last.local");
    StringList out;
    out.LoadFromFile(dir / "last.local");
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"/.htaccess=" + kOld, "/a=" + kNew}));
}

}  // namespace
}  // namespace kelvra

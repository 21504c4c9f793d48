// The machine-listing reader against the lines real servers write (facts in
// any case and order, unknown facts, links, fractions of a second), the
// entries it must leave out or mark unreadable, the line ends, and the FEAT
// reply that offers it.
#include "ftp/FtpMlsd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/Errors.h"
#include "text/ISODates.h"

namespace kelvra {
namespace {

struct Row {
    const char* line;
    bool given;             // an entry comes out
    EntryKind kind;
    int64_t size;
    const char* stamp;      // DateTimeToISO of the moment
    StampPrecision precision;
    const char* name;
    const char* unreadable;  // "" when the kind is known
    const char* target = "";
};

constexpr auto F = EntryKind::File, D = EntryKind::Folder, L = EntryKind::Link;
constexpr auto S = StampPrecision::Second, U = StampPrecision::Unknown;
constexpr const char* kNoType = "the server's listing gives no type for it; left out";

TEST(MlsdLine, ReadsTheFactsServersWrite) {
    const Row rows[] = {
        // pyftpdlib
        {"type=file;size=5;modify=20240115103042;perm=r; a.txt", true, F, 5, "20240115T103042", S, "a.txt", ""},
        // proftpd: facts in another order and case, UNIX facts, a folder without size
        {"modify=20231231235959;perm=flcdmpe;type=dir;unique=FD00U1;UNIX.mode=0755; img", true, D, 0,
         "20231231T235959", S, "img", ""},
        {"Type=FILE;Size=5368709120;Modify=20240229120000.123; big.iso", true, F, 5368709120,
         "20240229T120000", S, "big.iso", ""},
        // a name with blanks and "; " of its own
        {"type=file;size=1;modify=20240101000000; two  blanks; and more", true, F, 1, "20240101T000000", S,
         "two  blanks; and more", ""},
        // links, with and without the target
        {"type=OS.unix=slink:/srv/release-2;size=9;modify=20240101010101; latest", true, L, 9,
         "20240101T010101", S, "latest", "", "/srv/release-2"},
        {"type=OS.unix=symlink;modify=20240101010101; l", true, L, 0, "20240101T010101", S, "l", ""},
        // no modify, or one that is no moment: no stamp is guessed
        {"type=file;size=3; nomod", true, F, 3, "18991230T000000", U, "nomod", ""},
        {"type=file;size=3;modify=20240230120000; feb30", true, F, 3, "18991230T000000", U, "feb30", ""},
        {"type=file;size=3;modify=2024011510304; short", true, F, 3, "18991230T000000", U, "short", ""},
        {"type=file;size=3;modify=20240115103060; leap", true, F, 3, "20240115T103059", S, "leap", ""},
        // a size that is no run of digits is not taken
        {"type=file;size=-1;modify=20240115103042; neg", true, F, 0, "20240115T103042", S, "neg", ""},
        // unknown facts and a fact without "=" are passed over
        {"x.custom=1;junk;type=file;size=2;modify=20240115103042; odd", true, F, 2, "20240115T103042", S, "odd", ""},
        // the folder itself and its parent are no entries
        {"type=cdir;modify=20240101000000; /pub", false, F, 0, "", U, "", ""},
        {"type=PDIR;modify=20240101000000; ..", false, F, 0, "", U, "", ""},
        // no type, or one of no kind the walk takes: kept, with the reason
        {"size=3;modify=20240115103042; notype", true, F, 3, "20240115T103042", S, "notype", kNoType},
        {" bare", true, F, 0, "18991230T000000", U, "bare", kNoType},
        {"type=OS.unix=chardev;modify=20240115103042; tty", true, F, 0, "20240115T103042", S, "tty",
         "the server lists it as \"OS.unix=chardev\", neither a file nor a folder; left out"},
        // names are passed on as sent: the walk's rule refuses "/" and the rest
        {"type=file;size=1;modify=20240115103042; a/b", true, F, 1, "20240115T103042", S, "a/b", ""},
        {"type=dir;modify=20240115103042; ..", true, D, 0, "20240115T103042", S, "..", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        RemoteEntry e;
        ASSERT_EQ(ParseMlsdLine(r.line, e), r.given);
        if (!r.given) continue;
        EXPECT_EQ(e.name, r.name);
        EXPECT_EQ(e.kind, r.kind);
        EXPECT_EQ(e.size, r.size);
        EXPECT_EQ(DateTimeToISO(e.modified), r.stamp);
        EXPECT_EQ(e.precision, r.precision);
        EXPECT_EQ(e.unreadable, r.unreadable);
        EXPECT_EQ(e.linkTarget, r.target);
    }
    // The server's id of the entry is kept, for the walk to tell a link back up.
    RemoteEntry e;
    ASSERT_TRUE(ParseMlsdLine("type=dir;UNIQUE=803g2a1;modify=20240115103042; up", e));
    EXPECT_EQ(e.unique, "803g2a1");
}

TEST(MlsdLine, ALineWithoutANameFailsTheListing) {
    for (const char* line : {"type=file;size=1;modify=20240115103042;", "type=file;size=1; "}) {
        SCOPED_TRACE(line);
        RemoteEntry e;
        try {
            ParseMlsdLine(line, e);
            ADD_FAILURE() << "no error";
        } catch (const ListingError& err) {
            EXPECT_EQ(std::string(err.what()), std::string("No name in machine listing line \"") + line + "\"");
        }
    }
}

std::vector<std::string> Names(const std::vector<std::string>& pieces) {
    MlsdReader reader;
    std::vector<RemoteEntry> out;
    for (const std::string& p : pieces) reader.Feed(p, out);
    reader.Finish(out);
    std::vector<std::string> names;
    for (const RemoteEntry& e : out) names.push_back(e.name);
    return names;
}

TEST(MlsdReader, LineEndsAndPieces) {
    using V = std::vector<std::string>;
    // CR LF split anywhere, a blank line, no end after the last line
    EXPECT_EQ(Names({"type=file; a\r", "\ntype=dir; b\r\n\r\n", "type=file; c"}), (V{"a", "b", "c"}));
    // LF alone where the first line ends so
    EXPECT_EQ(Names({"type=file; a\ntype=file; b\n"}), (V{"a", "b"}));
    // in a CR LF listing a lone LF or CR stays in the name (the walk refuses it)
    EXPECT_EQ(Names({"type=file; a\r\ntype=file; b\nc\r\ntype=file; d\re\r\n"}), (V{"a", "b\nc", "d\re"}));
}

TEST(MlsdFeatures, OfferedByAnMlstOrMlsdLine) {
    EXPECT_TRUE(FeaturesOfferMlsd("Features:\nMLST type*;perm*;size*;modify*;\nREST STREAM\nEnd\n"));
    EXPECT_TRUE(FeaturesOfferMlsd("Features:\n mlsd\nEnd"));
    EXPECT_FALSE(FeaturesOfferMlsd("Features:\nEPRT\nEPSV\nMDTM\nPASV\nSIZE\nEnd\n"));
    EXPECT_FALSE(FeaturesOfferMlsd("Features:\nMLSTX\nEnd\n"));
    EXPECT_FALSE(FeaturesOfferMlsd(""));
}

}  // namespace
}  // namespace kelvra

// The listing reader against the lines that real servers write, the year
// and century rules relative to an injected "today", and the lines it must
// refuse, with the text of the error.
#include "ftp/FtpListing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "text/Errors.h"
#include "TestSupport.h"

namespace kelvra {

// googletest finds this overload by argument-dependent lookup on DateTime, so it stands in kelvra
// itself; inside the unnamed namespace below, that lookup would not see it and failure messages
// would lose the readable form.
void PrintTo(const DateTime& d, std::ostream* os) {
    char buf[40];
    // An ordinary moment takes 19 characters, as in 2024-01-15 10:30:00. Wildly wrong field values
    // can be wider, and snprintf then cuts the text at the buffer's size instead of writing past
    // it.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day,
                  d.hour, d.minute, d.second);
    *os << buf;
}

// Prints an entry on one line, for example {"img", folder, 4096, 2023-12-15 00:00:00 (day)}.
// Stating the precision matters because a midnight that was read and a midnight that merely fills
// in for a missing clock time look alike.
void PrintTo(const ListingEntry& e, std::ostream* os) {
    *os << "{\"" << e.name << "\", "
        << (e.kind == EntryKind::Folder ? "folder" : e.kind == EntryKind::Link ? "link" : "file")
        << ", " << e.size << ", ";
    PrintTo(e.modified, os);
    // Indexed by the numeric value of StampPrecision, so the words must stay in the order of the
    // enumerators. A new enumerator needs a word here too, or the lookup reads past the end of the
    // array.
    static const char* const kPrecision[] = {"unknown", "day", "minute", "second"};
    *os << " (" << kPrecision[static_cast<int>(e.precision)] << ")";
    // A link whose line named no target prints without an arrow, which sets it apart from a link
    // whose target was read.
    if (!e.linkTarget.empty()) *os << " -> \"" << e.linkTarget << "\"";
    *os << "}";
}

namespace {

// "yyyymmddThhnnss" read into a moment, so that rows can be written the way
// snapshot lines show them.
DateTime At(const char* stamp) {
    DateTime d;
    // The field widths split the unbroken digits: 20240115T103000 gives 2024, 1, 15, 10, 30 and 0.
    // %d reads decimal, so 08 and 09 are fine. A malformed stamp is recorded as a failure naming
    // it, but the function still returns whatever fields were filled.
    EXPECT_EQ(6, std::sscanf(stamp, "%4d%2d%2dT%2d%2d%2d", &d.year, &d.month, &d.day, &d.hour,
                             &d.minute, &d.second))
        << stamp;
    return d;
}

// Builds the "today" handed to the reader. The date is not checked, so the caller must pass a real
// one.
DateTime Day(int y, int m, int d) {
    DateTime t;
    t.year = y;
    t.month = m;
    t.day = d;
    // Noon leaves room for a row later on the same day: with today at January 3, a line stamped
    // Jan 03 23:59 lies ahead of this moment and is still expected in 2024, so the year cannot
    // come from comparing full moments.
    t.hour = 12;
    return t;
}

// The default "today". Against it a Unix line without a year falls in 2024 for January and in 2023
// for a later month: Sep 02 3:47 is expected as September 2, 2023.
const DateTime kFeb2024 = Day(2024, 2, 3);

// The defaults fit a line with a clock time and no link target. Rows in the year form pass kDay
// and a stamp with a zero time, since such a line tells no hour. The braced list must follow the
// member order of ListingEntry.
ListingEntry Entry(const char* name, EntryKind kind, int64_t size, const char* stamp,
                   StampPrecision precision = StampPrecision::Minute, const char* target = "") {
    return ListingEntry{name, kind, size, At(stamp), precision, target};
}
constexpr StampPrecision kDay = StampPrecision::Day;

constexpr EntryKind F = EntryKind::File;
constexpr EntryKind D = EntryKind::Folder;
constexpr EntryKind L = EntryKind::Link;

// One row of a table for CheckLines. The text names the row in failure messages. A row may leave
// out today, which then takes the default; mixing such a default with brace initialisation needs
// C++14 or later.
struct LineCase {
    const char* text;
    std::string line;
    ListingEntry want;
    DateTime today = kFeb2024;
};

// Parses each row as a listing of its own, so the line under test is also the one from which the
// style is chosen. That makes these tables cover recognition as well as reading.
void CheckLines(const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
        try {
            auto got = ParseListing(c.line, c.today);
            // Guards the access to got[0] below. A fatal assertion returns from this function, so
            // the rows after a wrong count are not run, whereas a mismatch in the next check lets
            // the loop go on.
            ASSERT_EQ(1u, got.size()) << c.text;
            EXPECT_EQ(c.want, got[0]) << c.text;
        } catch (const ListingError& e) {
            // Catching inside the loop turns a refused line into a failure of its own row, and the
            // following rows still run.
            ADD_FAILURE() << c.text << ": " << e.what();
        }
    }
}

// Counting words cannot find the columns: the row with owner, 2048 and "my logo.gif" has nine
// words, just like a full line, yet its month is the fifth word and not the sixth. One blank after
// the time or year separates the name and further blanks belong to it, so three blanks before
// x.txt leave two in the name. An arrow splits the name only when the mode says link. The size
// 5368709120 does not fit in 32 bits.
TEST(FtpListing, UnixLinesAsServersWriteThem) {
    CheckLines({
        {"pyftpdlib, time form", "-rw-r--r--   1 user     user         1234 Jan 15 10:30 index.html",
         Entry("index.html", F, 1234, "20240115T103000")},
        {"pyftpdlib, year form", "-rw-r--r--   1 user     user         1234 Dec 15  2003 old.html",
         Entry("old.html", F, 1234, "20031215T000000", kDay)},
        {"month after today's is last year", "-rw-r--r-- 1 u g 1 Dec 15 10:30 f",
         Entry("f", F, 1, "20231215T103000"), Day(2024, 1, 3)},
        {"month of today is this year", "-rw-r--r-- 1 u g 1 Jan 03 23:59 f",
         Entry("f", F, 1, "20240103T235900"), Day(2024, 1, 3)},
        {"leap day with a time", "-rw-r--r-- 1 u g 1 Feb 29 08:00 f",
         Entry("f", F, 1, "20240229T080000"), Day(2024, 3, 1)},
        {"vsftpd numeric owner, 64-bit size",
         "-rw-r--r--    1 1000     1000     5368709120 Jan 15 10:30 big.iso",
         Entry("big.iso", F, 5368709120, "20240115T103000")},
        {"Pure-FTPd wide columns", "-rw-r--r--    1 1000       1000             5 Jan  5 09:07 a.txt",
         Entry("a.txt", F, 5, "20240105T090700")},
        {"one-digit hour", "-rw-rw-rw-   1 owner   group    7045120 Sep 02  3:47 music.mp3",
         Entry("music.mp3", F, 7045120, "20230902T034700")},
        {"month in capitals", "-rw-r--r-- 1 u g 7 JAN 15 10:30 f", Entry("f", F, 7, "20240115T103000")},
        {"tabs between words", "-rw-r--r--\t1\tu\tg\t7\tJan\t15\t10:30\tf",
         Entry("f", F, 7, "20240115T103000")},
        {"group column missing", "-rw-r--r-- 1 owner 2048 Jan 15 10:30 logo.gif",
         Entry("logo.gif", F, 2048, "20240115T103000")},
        {"group missing, blank in name", "-rw-r--r-- 1 owner 2048 Jan 15  2020 my logo.gif",
         Entry("my logo.gif", F, 2048, "20200115T000000", kDay)},
        {"runs of blanks in a name are kept", "-rw-r--r-- 1 u g 3 Jan 15 10:30 two  blanks.txt",
         Entry("two  blanks.txt", F, 3, "20240115T103000")},
        {"trailing blanks are the name's", "-rw-r--r-- 1 u g 3 Jan 15 10:30 x.txt   ",
         Entry("x.txt   ", F, 3, "20240115T103000")},
        {"leading blanks are the name's", "-rw-r--r-- 1 u g 3 Jan 15 10:30   x.txt",
         Entry("  x.txt", F, 3, "20240115T103000")},
        {"dot name", "-rw-r--r-- 1 u g 12 Jan 15 10:30 .htaccess",
         Entry(".htaccess", F, 12, "20240115T103000")},
        {"folder", "drwxr-xr-x 2 u g 4096 Jan 15 10:30 img", Entry("img", D, 4096, "20240115T103000")},
        {"symlink: name before the arrow", "lrwxrwxrwx 1 u g 9 Jan 15 10:30 latest -> release-2",
         Entry("latest", L, 9, "20240115T103000", StampPrecision::Minute, "release-2")},
        {"an arrow in a file's name stays", "-rw-r--r-- 1 u g 1 Jan 15 10:30 a -> b",
         Entry("a -> b", F, 1, "20240115T103000")},
        {"size that is no number is 0", "-rw-r--r-- 1 u g abc Jan 15 10:30 f",
         Entry("f", F, 0, "20240115T103000")},
        {"a negative size is no size", "-rw-r--r-- 1 u g -1 Jan 15 10:30 f",
         Entry("f", F, 0, "20240115T103000")},
    });
}

TEST(FtpListing, ModeLettersAndMarksAsFirstLine) {
    // The style is chosen from the first line, so each of these must be
    // recognised there; a folder whose first entry is setgid must not look
    // like an unknown listing.
    struct Case {
        const char* text;
        const char* mode;
        EntryKind kind;
    } cases[] = {
        {"setgid folder", "drwxrwsr-x", D}, {"sticky folder", "drwxrwxrwt", D},
        {"sticky, no x", "drwxr-xr-T", D},  {"setuid file", "-rwsr-xr-x", F},
        {"setgid, no x", "-rw-r-Sr--", F},  {"ACL mark", "drwxr-xr-x+", D},
        {"macOS xattr", "-rw-r--r--@", F},  {"link", "lrwxrwxrwx", L},
    };
    for (const auto& c : cases) {
        // The mode under test leads the first line, and a plain file follows to show that the
        // chosen style carries on to the next line. Wrapping c.mode in std::string makes the first
        // + a concatenation; two bare character pointers could not be added.
        std::string text = std::string(c.mode) + " 2 www www 10 Jan 15 10:30 first\r\n" +
                           "-rw-r--r-- 1 www www 20 Jan 16 11:00 second\r\n";
        try {
            auto got = ParseListing(text, kFeb2024);
            ASSERT_EQ(2u, got.size()) << c.text;
            // The link row has no arrow in its line, so the whole name "first" and an empty target
            // are expected there.
            EXPECT_EQ(Entry("first", c.kind, 10, "20240115T103000"), got[0]) << c.text;
            EXPECT_EQ(Entry("second", F, 20, "20240116T110000"), got[1]) << c.text;
        } catch (const ListingError& e) {
            ADD_FAILURE() << c.text << ": " << e.what();
        }
    }
}

// Here the blanks before the name are column padding and trailing blanks are dropped, unlike in
// Unix lines; blanks within the name stay. Hour 12 is the special case of the 12-hour clock:
// 12:05AM becomes 00:05 and 12:05PM stays 12:05, while 10:30PM becomes 22:30. With today in 2024
// the two-digit years cover 1974 to 2073, so 74 and 73 are neighbours in the table but a century
// apart.
TEST(FtpListing, MsDosLines) {
    CheckLines({
        {"IIS folder, PM", "01-15-24  10:30PM       <DIR>          img",
         Entry("img", D, 0, "20240115T223000")},
        {"IIS file, AM", "02-03-24  09:15AM                 5120 index.html",
         Entry("index.html", F, 5120, "20240203T091500")},
        {"12 AM is midnight", "02-03-24  12:05AM                    1 f",
         Entry("f", F, 1, "20240203T000500")},
        {"12 PM is noon", "02-03-24  12:05PM                    1 f", Entry("f", F, 1, "20240203T120500")},
        {"24-hour clock", "02-03-24  22:30                      1 f", Entry("f", F, 1, "20240203T223000")},
        {"AM/PM apart from the time", "02-03-24  10:30 PM                   1 f",
         Entry("f", F, 1, "20240203T223000")},
        {"slashes in the date", "02/03/24  10:30PM       <dir>          x",
         Entry("x", D, 0, "20240203T223000")},
        {"four-digit year", "02-03-2024  10:30PM                1 f", Entry("f", F, 1, "20240203T223000")},
        {"sizes with commas", "02-03-24  10:30PM            1,234,567 f",
         Entry("f", F, 1234567, "20240203T223000")},
        {"size wider than its column", "02-03-24  10:30PM          12345678901 big.iso",
         Entry("big.iso", F, 12345678901, "20240203T223000")},
        {"name with blanks", "02-03-24  10:30PM       <DIR>          My  Documents  ",
         Entry("My  Documents", D, 0, "20240203T223000")},
        {"first year of the window", "01-01-74  01:00AM                    1 f",
         Entry("f", F, 1, "19740101T010000")},
        {"last year of the window", "12-31-73  01:00AM                    1 f",
         Entry("f", F, 1, "20731231T010000")},
    });
}

// A bad date or time in an MS-DOS line costs only the moment: the entry stays, with its name and
// size. The Unix style differs, where an impossible date or time makes the whole listing fail, as
// the last test expects. 13:30PM counts as unreadable because an hour with AM or PM ends at 12.
TEST(FtpListing, MsDosUnreadableMomentIsZero) {
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"month 13", "13-15-24  10:30PM                    1 f"},
        {"February 30", "02-30-24  10:30PM                    1 f"},
        {"hour 13 with PM", "01-15-24  13:30PM                    1 f"},
        {"minute 60", "01-15-24  10:60                      1 f"},
        {"no time", "01-15-24  --:--                      1 f"},
    };
    for (const auto& c : cases) {
        // A good first line fixes the style; the row's line comes second.
        std::string text = "01-15-24  10:30PM       <DIR>          img\r\n" + std::string(c.line);
        // No exception is expected here, and none is caught: googletest would report one as a
        // failure of the whole test and the remaining rows would not run.
        auto got = ParseListing(text, kFeb2024);
        ASSERT_EQ(2u, got.size()) << c.text;
        // The entry is written out because Entry always reads a stamp through At, and this one
        // needs ZeroMoment. The extra parentheses keep the commas inside the braces from being
        // taken as separators of macro arguments.
        EXPECT_EQ((ListingEntry{"f", F, 1, ZeroMoment(), StampPrecision::Unknown, ""}), got[1]) << c.text;
    }
}

// Listings without entries, whether empty, blank or holding only a total line, must give an empty
// result and not an unknown-format error. So the style may be demanded only once a line that is
// neither blank nor a total turns up.
TEST(FtpListing, WholeListings) {
    struct Case {
        const char* text;
        std::string listing;
        std::vector<ListingEntry> want;
    } cases[] = {
        {"nothing at all", "", {}},
        {"only total", "total 0\r\n", {}},
        {"only blank lines", "\r\n \t \r\n\r\n", {}},
        {"total in capitals, then blank lines", "TOTAL 8\n\n  \n", {}},
        {"ProFTPD with total, listing order kept",
         "total 12\r\n"
         "-rw-r--r--   1 web      web          1234 Jan 15 10:30 index.html\r\n"
         "drwxr-xr-x   2 web      web          4096 Dec 15  2023 img\r\n",
         {Entry("index.html", F, 1234, "20240115T103000"), Entry("img", D, 4096, "20231215T000000", kDay)}},
        {"LF, lone CR and CR LF all end lines",
         "-rw-r--r-- 1 u g 1 Jan 15 10:30 a\n-rw-r--r-- 1 u g 2 Jan 15 10:30 b\r"
         "-rw-r--r-- 1 u g 3 Jan 15 10:30 c\r\n-rw-r--r-- 1 u g 4 Jan 15 10:30 d",
         {Entry("a", F, 1, "20240115T103000"), Entry("b", F, 2, "20240115T103000"),
          Entry("c", F, 3, "20240115T103000"), Entry("d", F, 4, "20240115T103000")}},
        {"blank lines before and between entries",
         "\r\n\r\n-rw-r--r-- 1 u g 1 Jan 15 10:30 a\r\n\r\n-rw-r--r-- 1 u g 2 Jan 15 10:30 b\r\n",
         {Entry("a", F, 1, "20240115T103000"), Entry("b", F, 2, "20240115T103000")}},
        {"MS-DOS listing",
         "01-15-24  10:30PM       <DIR>          img\r\n"
         "02-03-24  09:15AM                 5120 index.html\r\n",
         {Entry("img", D, 0, "20240115T223000"), Entry("index.html", F, 5120, "20240203T091500")}},
    };
    for (const auto& c : cases) {
        try {
            // Comparing whole vectors checks the count and the order along with the entries, so a
            // dropped, doubled or moved entry fails.
            EXPECT_EQ(c.want, ParseListing(c.listing, kFeb2024)) << c.text;
        } catch (const ListingError& e) {
            ADD_FAILURE() << c.text << ": " << e.what();
        }
    }
}

// Eight words can mean two things. With "Jan" as the sixth word the name would be the ninth, so
// the line has too few fields; in the "Okt" row no word is a known month, and the fifth is
// reported as the month, as if the group were missing. With nine words the sixth is reported, as
// for "Mrz".
TEST(FtpListing, UnreadableListingsFailNamingTheLine) {
    // A readable first line settles the Unix style, so the line after it fails on its own fields
    // and not as an unknown format. The message must then quote that second line, without its line
    // end.
    const std::string ok = "-rw-r--r-- 1 u g 1 Jan 15 10:30 ok\r\n";
    struct Case {
        const char* text;
        std::string listing;
        std::string message;
        // Only the leap day row sets this: with today at March 1, 2023, Feb 29 falls in 2023,
        // which has no such day. The same day is accepted in the Unix table, where today is March
        // 1, 2024.
        DateTime today = kFeb2024;
    } cases[] = {
        {"unknown style", "hello world\r\n", "unknown listing format in line \"hello world\""},
        {"MS-DOS date but no size column", "01-15-24  10:30PM  img\r\n",
         "unknown listing format in line \"01-15-24  10:30PM  img\""},
        {"no name", ok + "-rw-r--r-- 1 u g 12 Jan 15 10:30\r\n",
         "too few fields in listing line \"-rw-r--r-- 1 u g 12 Jan 15 10:30\""},
        {"an error message in the listing", ok + "ls: cannot open directory .: Permission denied\r\n",
         "too few fields in listing line \"ls: cannot open directory .: Permission denied\""},
        {"unknown month", ok + "-rw-r--r-- 1 u g 12 Mrz 15 10:30 f\r\n",
         "unknown month \"Mrz\" in listing line \"-rw-r--r-- 1 u g 12 Mrz 15 10:30 f\""},
        {"unknown month, eight words", ok + "-rw-r--r-- 1 u 12 Okt 15 10:30 f\r\n",
         "unknown month \"Okt\" in listing line \"-rw-r--r-- 1 u 12 Okt 15 10:30 f\""},
        {"day 32", ok + "-rw-r--r-- 1 u g 1 Jan 32 10:30 f",
         "impossible date in listing line \"-rw-r--r-- 1 u g 1 Jan 32 10:30 f\""},
        {"day that is no number", ok + "-rw-r--r-- 1 u g 1 Jan xx 10:30 f",
         "impossible date in listing line \"-rw-r--r-- 1 u g 1 Jan xx 10:30 f\""},
        {"February 30", ok + "-rw-r--r-- 1 u g 1 Feb 30  2023 f",
         "impossible date in listing line \"-rw-r--r-- 1 u g 1 Feb 30  2023 f\""},
        {"leap day of a common year", ok + "-rw-r--r-- 1 u g 1 Feb 29 10:30 f",
         "impossible date in listing line \"-rw-r--r-- 1 u g 1 Feb 29 10:30 f\"", Day(2023, 3, 1)},
        {"hour 24", ok + "-rw-r--r-- 1 u g 1 Jan 15 24:00 f",
         "impossible time in listing line \"-rw-r--r-- 1 u g 1 Jan 15 24:00 f\""},
        {"year that is no number", ok + "-rw-r--r-- 1 u g 1 Jan 15 20x4 f",
         "impossible date in listing line \"-rw-r--r-- 1 u g 1 Jan 15 20x4 f\""},
        {"MS-DOS line without a name", "01-15-24  10:30PM       <DIR>          img\r\n01-15-24  10:30PM  <DIR>\r\n",
         "too few fields in listing line \"01-15-24  10:30PM  <DIR>\""},
        {"control characters are escaped", "\x1b[31mred\x7f\r\n",
         "unknown listing format in line \"\\x1B[31mred\\x7F\""},
        {"long lines are cut", std::string(300, 'z'),
         "unknown listing format in line \"" + std::string(200, 'z') + "...\""},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure reported in this pass of the loop, since the check
        // below is not given c.text.
        SCOPED_TRACE(c.text);
        // The expected text is written out in full, including the quoted line, its escapes such as
        // \x1B with capital hex digits, and the cut of 300 letters to 200 followed by three dots.
        // Rewording a message in the reader means changing these rows as well.
        EXPECT_THROW_MSG(ParseListing(c.listing, c.today), ListingError, c.message);
    }
}

}  // namespace
}  // namespace kelvra

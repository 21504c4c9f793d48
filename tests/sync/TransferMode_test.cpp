// The transfer type chosen from a file's name.
#include "sync/TransferMode.h"

#include <string>

#include "TestSupport.h"

namespace kelvra {
namespace {

TEST(IsBinaryFile, Table) {
    // The text field only labels a row in failure output; binary is the expected answer for path.
    struct Case {
        const char* text;
        const char* path;
        bool binary;
    };
    // A tail of a listed extension counts as text, but extra letters after one do not: "/notes.s"
    // is text because JS ends in S, while "/a.json" is binary although it starts with JS. An empty
    // extension is text, a path without a dot is binary, and the last dot counts even inside a
    // folder name.
    const Case cases[] = {
        {"listed", "/index.html", false},
        {"listed, mixed case", "/scripts/app.Js", false},
        {"not listed", "/img/logo.gif", true},
        {"xml is not text", "/data/feed.xml", true},
        {"ini is not text", "/data/settings.ini", true},
        {"tail of JS", "/notes.s", false},
        {"tail of HTML", "/page.tml", false},
        {"tail of CONF", "/x.onf", false},
        {"tail of ASP", "/x.p", false},
        {"tail of PHP", "/a.pp", false},
        {"tail of HTML", "/a.ml", false},
        {"name ends in a dot", "/odd.", false},
        {"no dot: the start of the path", "/Makefile", true},
        {"no dot, text file", "/README", true},
        {"last dot in a folder name", "/old.site/readme", true},
        {"first 8 characters only", "/backup.htmlbackup", true},
        {"last extension counts", "/site.tar.gz", true},
        {"starts with ASP", "/a.aspx", true},
        {"starts with JS", "/a.json", true},
        {"starts with HTML", "/a.html5", true},
        {"PHP upper", "/a.PHP", false},
        {"php", "/a.php", false},
        {"Pinerc", "/a.Pinerc", false},
        {"qmail", "/a.qmail", false},
        {"one letter C", "/a.c", false},
        {"one letter H", "/a.h", false},
        {"every other listed one", "/a.bat", false},
        {"a semicolon in the extension", "/a.js;x", true},
        {"non-ASCII extension", "/a.tüt", true},
        {"dot file", "/.htaccess", true},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every row that fails.
    for (const Case& c : cases) EXPECT_EQ(c.binary, IsBinaryFile(c.path)) << c.text << " " << c.path;
}

TEST(IsBinaryFile, EveryListedExtensionInAnyCase) {
    // This list is separate from the one IsBinaryFile uses, so an extension added there is covered
    // here only once it is added to this array too.
    const char* list[] = {"ASP", "BAT", "C",   "CFM", "CGI", "CONF", "CPP",    "CSS",  "DHTML",
                          "DIZ", "H",   "HPP", "HTM", "HTML", "INC", "JS",   "MAK",  "NFO",
                          "PAS", "PATCH", "PHP", "PHTML", "PINERC", "PL", "QMAIL", "SH",
                          "SHTML", "SQL", "TCL", "TPL", "TXT", "VBS"};
    for (const char* ext : list) {
        // The declarators are initialized left to right, so lower can start as a copy of upper:
        // "/d/f.ASP" then becomes "/d/f.asp".
        std::string upper = std::string("/d/f.") + ext, lower = upper;
        // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
        // char first.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_FALSE(IsBinaryFile(upper)) << upper;
        EXPECT_FALSE(IsBinaryFile(lower)) << lower;
    }
}

TEST(TransferTypeNames, NamedInUpperCaseByType) {
    // The enum value is the array index, so reordering either TransferType or the names alone
    // breaks the pairing. EXPECT_STREQ compares the characters, not the pointers.
    EXPECT_STREQ("ASCII", TransferTypeNames[static_cast<int>(TransferType::Ascii)]);
    EXPECT_STREQ("BINARY", TransferTypeNames[static_cast<int>(TransferType::Binary)]);
}

}  // namespace
}  // namespace kelvra

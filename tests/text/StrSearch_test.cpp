/*
 * Checks the wildcard matcher at three levels: WildcardMatch, which respects letter case,
 * MatchesMask, which ignores it, and MatchesMaskList, which tries masks separated by ";". The
 * tables state the rules case by case, and the same rows go through a plain backtracking
 * reference, so the reference is checked as well. Random patterns then compare the two far beyond
 * the tables, and long patterns full of stars check the running time. SuspiciousMasks, tested
 * last, doesn't match anything but explains masks that were probably not meant as typed.
 */
#include "text/StrSearch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "WildcardReference.h"

using namespace kelvra;

namespace {

// The odd rows come from "]" as the upper bound of a range. In "/[a-]" the range runs from "A" to
// "]": "b" lies in it, reading stops and that "]" also closes the set, so "/b" matches. "-" lies
// outside, the "]" is used up as the bound, the set stays open and "/-" fails. In "/[A-]]" the
// second "]" is thus a plain character, which "/B]" has and "/B" lacks.
TEST(StrSearch, MaskTable) {
    struct Case {
        const char* text;
        // Paths and masks are UTF-8. A byte that is not valid counts as one character of its own
        // kind: the range of bytes E0 to EF takes the lone byte E9, but not the letter whose code
        // point is E9.
        std::string path, mask;
        bool result;
    } cases[] = {
        {"letter case ignored", "/src/Main.PAS", "*.pas", true},
        {"* crosses /", "/a/b/c.txt", "*.txt", true},
        {"the whole path must match", "/x/bin", "/bin", false},
        {"folder mask", "/x/bin", "*/bin", true},
        {"folder mask, not its content", "/x/bin/tool.exe", "*/bin", false},
        {"trailing *", "/dir/sub", "/dir*", true},
        {"paths begin with /", "/file.txt", "file.txt", false},
        {"? one character", "/a", "/?", true},
        {"? needs a character", "/", "/?", false},
        {"set member", "/b", "/[abc]", true},
        {"set non-member", "/d", "/[abc]", false},
        {"negated set", "/d", "/[^abc]", true},
        {"negated set, member", "/b", "/[^abc]", false},
        {"set needs a character", "/", "/[^abc]", false},
        {"range", "/file7", "/file[0-9]", true},
        {"negated set without members", "/q", "/[^]", true},
        {"] right after [", "/x", "/[]x]", false},
        {"[ at the end", "/a[", "/a[", false},
        {"unterminated set", "/b", "/[abc", false},
        {"range up to ], set left open", "/-", "/[a-]", false},
        {"leading - is a member", "/-", "/[-a]", true},
        {"! is a member", "/!", "/[!a]", true},
        {"goes on behind the range's bound", "/B]", "/[A-]]", true},
        {"second ] then a plain character", "/B", "/[A-]]", false},
        {"empty mask, non-empty text", "/a", "", false},
        {"* matches the empty text", "", "*", true},
        // Beyond the table: what follows from the same rules.
        {"reading stops at the matching member, the range's ] closes", "/b", "/[a-]", true},
        {"empty range", "/m", "/[z-a]", false},
        {"negated range", "/5", "/[^0-9]", false},
        {"negated range, outside", "/x", "/[^0-9]", true},
        {"[ inside a set is a member", "/[", "/[a[]", true},
        {"^ later in a set is a member", "/^", "/[a^]", true},
        {"[^ at the end", "/x", "/[^", false},
        {"ranges go by upper case", "/q", "/[A-Z]", true},
        {"] - ^ outside a set", "/]-^", "/]-^", true},
        {"stars at several levels", "/a/b/c", "*/*/*", true},
        {"star, then too little left", "/abc", "*c?", false},
        {"accented letters ignore case", "/\xC3\x89t\xC3\xA9", "/\xC3\xA9T\xC3\x89", true},
        {"? takes one code point", "/\xC3\xA9", "/?", true},
        {"? takes no more than one", "/\xC3\xA9", "/??", false},
        {"? takes one invalid byte", "/\xFF", "/?", true},
        {"range of accented letters, case ignored", "/\xC3\xA4", "/[\xC3\x80-\xC3\x96]", true},
        {"ranges compare code points", "/\xE2\x82\xAC", "/[a-\xF0\x9F\x98\x80]", true},
        {"accented letter outside a-z", "/\xC3\xA9", "/[a-z]", false},
        {"invalid bytes in a range", "/\xE9", "/[\xE0-\xEF]", true},
        {"a character is not its invalid bytes", "/\xC3\xA9", "/[\xE0-\xEF]", false},
    };
    for (const auto& c : cases) {
        // Three answers for one row: the matcher, the reference and the list form. None of these
        // masks holds a ";", so as a list each is still a single mask.
        EXPECT_EQ(c.result, MatchesMask(c.path, c.mask)) << c.text;
        EXPECT_EQ(c.result, test::ReferenceMatchesMask(c.path, c.mask)) << c.text << " (reference)";
        if (!c.mask.empty()) {  // an empty list holds no mask at all
            EXPECT_EQ(c.result, MatchesMaskList(c.path, c.mask)) << c.text << " (as a list)";
        }
    }
}

// One matching mask is enough. An empty mask in front or in the middle counts and matches the
// empty text, while a ";" at the end adds none, so "*.tmp;" doesn't match "".
TEST(StrSearch, MaskListTable) {
    struct Case {
        const char* text;
        // Masks are cut to 255 characters but paths are not. "/" and 300 letters shrink to "/" and
        // 254, which equals a path of that length; a path of 300 characters no longer equals its
        // own mask.
        std::string path, masks;
        bool result;
    } cases[] = {
        {"second mask matches", "/a.bak", "*.tmp;*.bak", true},
        {"blank belongs to the mask", "/a.bak", "*.tmp; *.bak", false},
        {"empty list", "/a.bak", "", false},
        {"empty list, empty text", "", "", false},
        {"empty middle mask is one more mask", "/x", "*.tmp;;/x", true},
        {"empty mask matches the empty text", "", ";*.tmp", true},
        {"trailing ; adds no mask", "", "*.tmp;", false},
        {"a malformed mask leaves the others working", "/a.o", "/[abc;*.o", true},
        {"masks cut to 255 characters", "/" + std::string(254, 'a'), "/" + std::string(300, 'a'), true},
        {"cut mask no longer matches the long path", "/" + std::string(299, 'a'), "/" + std::string(299, 'a'),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, MatchesMaskList(c.path, c.masks)) << c.text;
        EXPECT_EQ(c.result, test::ReferenceMatchesMaskList(c.path, c.masks)) << c.text << " (reference)";
    }
}

// The same pairs would match through MatchesMask, which ignores case for plain letters, ranges and
// accented letters alike.
TEST(StrSearch, WildcardMatchKeepsLetterCase) {
    EXPECT_TRUE(WildcardMatch("/Main.pas", "*.pas"));
    EXPECT_FALSE(WildcardMatch("/Main.PAS", "*.pas"));
    EXPECT_FALSE(WildcardMatch("/b", "/[A-Z]"));
    EXPECT_FALSE(WildcardMatch("/\xC3\x89", "/\xC3\xA9"));
}

// The fast matcher must give exactly what the backtracking one gives. Short
// texts and patterns over the characters that matter to the rules, with
// many sets, stars and odd brackets.
TEST(StrSearch, AgreesWithBacktrackingReference) {
    // "*" is listed twice among the 16 pieces, so one pick in eight is a star. ";" is there for
    // the list form, which cuts the pattern at it; the other two take it as a plain character.
    const std::vector<std::string> patternPieces = {"a", "b", "B", "*", "*", "?", "[", "]", "^", "-",
                                                    "!", "/", "\xC3\xA9", "\xC3\x89", "\xFF", ";"};
    const std::vector<std::string> textPieces = {"a", "b", "A", "]", "-", "^", "/", "!",
                                                 "\xC3\xA9", "\xC3\x89", "\xFF", "["};
    // The seed is fixed and the generator's sequence is laid down by the standard, so a failing
    // pair turns up again in the next run.
    std::mt19937 rng(2004);
    auto make = [&](const std::vector<std::string>& pieces, int maxLen) {
        std::string s;
        // Gives 0 to maxLen pieces, so empty texts and patterns come up too. An accented letter is
        // added whole, while the lone FF byte is never valid UTF-8.
        for (int n = static_cast<int>(rng() % (maxLen + 1)); n > 0; --n) s += pieces[rng() % pieces.size()];
        return s;
    };
    int matched = 0;
    for (int i = 0; i < 200000; ++i) {
        const std::string pattern = make(patternPieces, 9);
        const std::string text = make(textPieces, 8);
        const bool want = test::ReferenceWildcardMatch(text, pattern);
        // Adds 1 for a match and 0 otherwise.
        matched += want;
        // ASSERT ends the test at the first difference and prints the pair, instead of flooding
        // the log with up to 200000 failures.
        ASSERT_EQ(want, WildcardMatch(text, pattern)) << "text \"" << text << "\" pattern \"" << pattern << "\"";
        ASSERT_EQ(test::ReferenceMatchesMask(text, pattern), MatchesMask(text, pattern))
            << "text \"" << text << "\" mask \"" << pattern << "\"";
        ASSERT_EQ(test::ReferenceMatchesMaskList(text, pattern), MatchesMaskList(text, pattern))
            << "text \"" << text << "\" list \"" << pattern << "\"";
    }
    // The table must hold both outcomes in fair numbers to prove anything.
    EXPECT_GT(matched, 5000);
    // Together the bounds ask for at least about 2.5 percent of either outcome. A change to the
    // pieces or lengths can push the count out of them although the matcher is right.
    EXPECT_LT(matched, 195000);
}

// No time is measured: a matcher that tries every way of sharing out 300 letters among the stars
// would simply not finish. For the same reason the reference isn't called here.
TEST(StrSearch, ManyStarsStayPolynomial) {
    // The backtracking form takes ages on this; the result is still false.
    EXPECT_FALSE(MatchesMask("/" + std::string(300, 'a'), "*a*a*a*a*a*a*a*a*a*a*b"));
    // One more letter at the end turns the answer around, which shows that the long search does
    // reach the end of the text.
    EXPECT_TRUE(MatchesMask("/" + std::string(300, 'a') + "b", "*a*a*a*a*a*a*a*a*a*a*b"));
    // The same with sets, which take the other way through the matcher.
    EXPECT_FALSE(MatchesMask("/" + std::string(300, 'a'), "*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*[a]*b"));
    // "[A-]" is a range from "A" to "]" that holds "B" and closes on a match, so this also takes
    // the odd bracket rule through many stars. The last "]" of the pattern is plain and needs the
    // one at the end of the text.
    EXPECT_TRUE(WildcardMatch(std::string(300, 'B') + "]", "*[A-]*[A-]*[A-]*[A-]*[A-]*[A-]*[A-]*[A-]*]"));
}

// The masks that can't be meant as typed, each with its first reason; masks
// that merely look odd but work are left alone.
TEST(SuspiciousMasks, NamesTheMaskAndWhy) {
    // The reasons are compared word for word, so a change to the wording in SuspiciousMasks must
    // be made here as well.
    const std::string begins = "begins with a blank, which is part of the mask";
    const std::string ends = "ends with a blank, which is part of the mask";
    const std::string comma = "holds a \",\": masks are separated by \";\"";
    const std::string empty = "is empty: it matches no path";
    auto never = [](const std::string& m) {
        return "never matches, since every path begins with \"/\": use \"*/" + m +
               "\" (in any folder) or \"/" + m + "\" (at the top only)";
    };
    struct Case {
        std::string list;
        // Pairs of mask and reason in the order of the list, with blanks kept in the mask. One
        // reason is given per mask, and the order of the checks shows in the rows: " *.bak" is
        // reported for its blank and "img,x" for its comma, though neither could match a path
        // anyway. A set in front passes if it can take "/", as "[/x]" and "[^a]" do and "[^/]"
        // does not.
        std::vector<std::pair<std::string, std::string>> warnings;
    } cases[] = {
        {"", {}},
        {"*.bak;*.tmp;*/cache", {}},
        {"*.bak; *.tmp", {{" *.tmp", begins}}},
        {"*.bak ;*.tmp", {{"*.bak ", ends}}},
        {"*.bak ; *.tmp", {{"*.bak ", ends}, {" *.tmp", begins}}},
        {"/a; ;/b", {{" ", begins}}},
        {" *.bak", {{" *.bak", begins}}},  // no path begins with a blank
        {"*.bak ", {}},                    // a name may end with one
        {"*.tmp,*.log", {{"*.tmp,*.log", comma}}},
        {"/a;/x, /y", {{"/x, /y", comma}}},
        {",x", {{",x", comma}}},
        {"*,v;/f?,1", {}},    // a "," after "*" or "?" is part of a name
        {"/a;;/b", {{"", empty}}},
        {";/a", {}},          // a leading ";": not between two
        {"/a;", {}},          // one ";" at the end gives no mask
        {"/a;;", {{"", empty}}},
        // Every path begins with "/": a mask whose first element can't be
        // one never matches.
        {"img", {{"img", never("img")}}},
        {"*.bak;tree*;/x", {{"tree*", never("tree*")}}},
        {"\\img;.git", {{"\\img", never("\\img")}, {".git", never(".git")}}},
        {"/img;*/img;?img;[/x]img;[^a]img", {}},
        {"[abc]img;[^/]img", {{"[abc]img", never("[abc]img")}, {"[^/]img", never("[^/]img")}}},
        {"img,x", {{"img,x", comma}}},  // the first reason only
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        // Copied into pairs, which can be compared as a whole and which the test library can print
        // when they differ.
        for (const MaskWarning& w : SuspiciousMasks(c.list)) got.emplace_back(w.mask, w.reason);
        EXPECT_EQ(got, c.warnings) << "\"" << c.list << "\"";
    }
}

}  // namespace

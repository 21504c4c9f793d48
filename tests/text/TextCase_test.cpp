/*
 * Checks decoding, upper-casing, comparing, cutting and printing of text that may not be valid
 * UTF-8. The common ground is the unit: a valid character becomes its code point, and a byte that
 * fits no valid sequence becomes 0xDC00 plus the byte. Case folding and ordering are defined on
 * these units, so names with bad bytes still compare in a fixed way. Tables pin down single cases,
 * and a random test compares CompareIgnoringCase with the plain definition.
 */
#include "text/TextCase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace kelvra;

namespace {

// Reduces a result to -1, 0 or 1, as only its sign is compared: 5 gives 1 - 0 = 1, and -3 gives 0
// - 1 = -1.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(TextCase, DecodeUnits) {
    struct Case {
        const char* text;
        std::string bytes;
        // Byte 0xFF gives 0xDC00 + 0xFF = 0xDCFF. Such values lie among the surrogates, which
        // valid UTF-8 can't encode, so a bad byte never equals a real character. Overlong forms
        // are taken byte by byte too, so C0 AF doesn't turn into a "/".
        std::vector<TextUnit> units;
    } cases[] = {
        {"ascii", "a/B", {'a', '/', 'B'}},
        {"two-byte e acute", "\xC3\xA9", {0xE9}},
        {"three-byte euro", "\xE2\x82\xAC", {0x20AC}},
        {"four-byte emoji", "\xF0\x9F\x98\x80", {0x1F600}},
        {"lone high byte", "a\xFF" "b", {'a', 0xDCFF, 'b'}},
        {"latin-1 e acute", "\xE9t\xE9", {0xDCE9, 't', 0xDCE9}},
        {"cut sequence taken byte by byte", "\xE2\x82", {0xDCE2, 0xDC82}},
        {"cut before ascii", "\xC3" "a", {0xDCC3, 'a'}},
        {"overlong slash", "\xC0\xAF", {0xDCC0, 0xDCAF}},
        {"overlong three-byte", "\xE0\x80\xAF", {0xDCE0, 0xDC80, 0xDCAF}},
        {"surrogate", "\xED\xA0\x80", {0xDCED, 0xDCA0, 0xDC80}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},
        {"largest code point", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
        {"byte 0 is a unit", std::string("a\0b", 3), {'a', 0, 'b'}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.units, DecodeUnits(c.bytes)) << c.text;
}

TEST(TextCase, UpperCase) {
    struct Case {
        const char* text;
        // The output can be shorter than the input: dotless i takes two bytes and its upper case
        // "I" takes one. Code that upper-cases can't rely on equal lengths or byte positions.
        std::string in, out;
    } cases[] = {
        {"ascii", "/src/Main.pas", "/SRC/MAIN.PAS"},
        {"digits and signs stay", "a1_[z]~", "A1_[Z]~"},
        {"accented letter", "caf\xC3\xA9", "CAF\xC3\x89"},
        {"cyrillic", "\xD0\xB4\xD0\xBE\xD0\xBC", "\xD0\x94\xD0\x9E\xD0\x9C"},
        {"sharp s has no simple upper case", "stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},
        {"dotless i gets shorter", "\xC4\xB1x", "IX"},
        {"invalid bytes copied", "a\xE9" "b\xFF", "A\xE9" "B\xFF"},
        {"cut sequence copied", "x\xC3", "X\xC3"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, UpperCase(c.in)) << c.text;
        // UpperUnits is the same thing in decoded form.
        EXPECT_EQ(DecodeUnits(c.out), UpperUnits(c.in)) << c.text;
    }
}

TEST(TextCase, CompareIgnoringCase) {
    struct Case {
        const char* text;
        std::string a, b;
        // Upper case decides the order: "a" counts as 0x41 and comes before "_" at 0x5F, though
        // its own code 0x61 would come after. A bad byte 0xE9 counts as 0xDCE9 and so follows the
        // letter U+00E9.
        int sign;
    } cases[] = {
        {"equal but case", "/Readme.TXT", "/README.txt", 0},
        {"accented letters equal", "/\xC3\xA9t\xC3\xA9", "/\xC3\x89T\xC3\x89", 0},
        {"dotless i equals I", "\xC4\xB1", "I", 0},
        {"plain order", "/a", "/b", -1},
        {"order by upper case: A before _", "/a", "/_", -1},
        {"prefix first", "/a", "/a/b", -1},
        {"prefix first, other case", "/A", "/a.txt", -1},
        {"empty first", "", "a", -1},
        {"long shared prefix", "/abcdefghijklmnopq/x", "/ABCDEFGHIJKLMNOPQ/Y", -1},
        {"long equal prefix then accent", "/abcdefghijk\xC3\xA9", "/ABCDEFGHIJK\xC3\x89", 0},
        {"code points, not bytes", "\xC3\xA9", "\xE2\x82\xAC", -1},
        {"invalid byte after every letter", "\xFF", "\xC3\xA9", 1},
        {"invalid bytes as bytes", "\xE9", "\xE8", 1},
        {"invalid byte is not its latin-1 letter", "\xE9", "\xC3\xA9", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.sign, Sign(CompareIgnoringCase(c.a, c.b))) << c.text;
        // Swapping the arguments must flip the sign, or sorting with this comparison would be
        // undefined.
        EXPECT_EQ(-c.sign, Sign(CompareIgnoringCase(c.b, c.a))) << c.text;
        EXPECT_EQ(c.sign == 0, EqualIgnoringCase(c.a, c.b)) << c.text;
    }
}

// The fast paths must agree with the definition: upper-cased units compared
// as numbers, on texts mixing ASCII, letters of both cases and bad bytes.
TEST(TextCase, CompareAgreesWithUnitOrder) {
    // No piece begins with a continuation byte, so a lone "\xC3" stays invalid whatever follows
    // it. The ten digits make long equal runs likely.
    const std::vector<std::string> pieces = {"a", "A", "b", "/", "_", "z", "\xC3\xA9", "\xC3\x89",
                                             "\xFF", "\xC3", "\xC4\xB1", "I", "0123456789"};
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    auto make = [&] {
        std::string s;
        for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += pieces[rng() % pieces.size()];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string a = make(), b = make();
        if (rng() % 2) b = a + b;  // plenty of shared prefixes
        const auto ua = UpperUnits(a), ub = UpperUnits(b);
        // Vectors compare unit by unit, and a shorter one that is a prefix of the other comes
        // first, which is the order wanted here.
        const int want = ua < ub ? -1 : (ub < ua ? 1 : 0);
        ASSERT_EQ(want, Sign(CompareIgnoringCase(a, b))) << "\"" << a << "\" vs \"" << b << "\"";
    }
}

TEST(TextCase, UnitPrefixBytesNeverSplitsACharacter) {
    struct Case {
        const char* text;
        std::string in;
        // The limit counts units and the result counts bytes: two of three "\xC3\xA9" characters
        // take 4 bytes. A limit beyond the end gives the whole length.
        size_t units, bytes;
    } cases[] = {
        {"ascii cut", "abcdef", 3, 3},
        {"shorter text whole", "ab", 5, 2},
        {"two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, 4},
        {"invalid bytes one each", "\xFF\xFF\xFF", 2, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, UnitPrefixBytes(c.in, c.units)) << c.text;
}

// Whatever a name or a reply holds, a terminal sees no control: C0, DEL and
// C1 (as a raw byte or as its UTF-8 form) come out as \xNN; text otherwise
// stays, the continuation bytes of valid characters included.
TEST(TextCase, PrintableTextEscapesEveryControl) {
    struct Case {
        const char* text;
        // Every escaped byte becomes four characters. Whether a byte in 0x80 to 0x9F is escaped
        // depends on its neighbours: 9B alone is a control, C3 9B is a letter and stays, and C2 9B
        // is a control in UTF-8, so both of its bytes are escaped.
        std::string in, out;
    } cases[] = {
        {"plain and UTF-8 text stay", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"C0 and DEL", std::string("a\x1B[2K\r\n\0\x7F", 9), "a\\x1B[2K\\x0D\\x0A\\x00\\x7F"},
        {"raw CSI", "a\x9B" "31mred", "a\\x9B31mred"},
        {"raw C1 bytes at both ends", "\x80x\x9F", "\\x80x\\x9F"},
        {"C1 in UTF-8", "a\xC2\x9B" "31m\xC2\x80", "a\\xC2\\x9B31m\\xC2\\x80"},
        {"a raw C1 byte right after a lead byte", "\xC3\x9B", "\xC3\x9B"},  // U+00DB, a letter
        {"continuation bytes of valid characters stay", "\xE2\x80\x9B\xF0\x9F\x98\x80",
         "\xE2\x80\x9B\xF0\x9F\x98\x80"},
        {"a cut sequence: its C1 byte escaped", "\xE2\x80" "a", "\xE2\\x80a"},
        {"Latin-1 letters stay as they are", "\xE9t\xE9 \xA0\xFF", "\xE9t\xE9 \xA0\xFF"},
        {"the byte after C2 not C1", "\xC2\xA0", "\xC2\xA0"},
        {"C2 at the end", "a\xC2", "a\xC2"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, PrintableText(c.in)) << c.text;
}

}  // namespace

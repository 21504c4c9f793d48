/*
 * Checks how text is cut into tokens at a separator, in one go with SplitString or one token at a
 * time with NextToken. With merge on, a run of separators counts as one; with merge off, each ends
 * a token, which may be empty. In both modes a separator at the very end adds no empty token after
 * it. The last test covers the length limit of a token, which is counted in characters and not in
 * bytes.
 */
#include "text/RyStrings.h"

#include <gtest/gtest.h>

using namespace kelvra;

namespace {

using Tokens = std::vector<std::string>;

TEST(RyStrings, SplitString) {
    struct Case {
        const char* text;
        std::string in;
        // For "a;;" without merge, the first ";" ends "a" and the second ends an empty token, so
        // there are two. With merge the run ends "a" and nothing is left. A leading run still
        // gives one empty token.
        Tokens off, on;  // merge off, merge on
    } cases[] = {
        {"empty", "", {}, {}},
        {"no separator", "abc", {"abc"}, {"abc"}},
        {"trailing separator", "a;", {"a"}, {"a"}},
        {"two trailing", "a;;", {"a", ""}, {"a"}},
        {"leading", ";a", {"", "a"}, {"", "a"}},
        {"two inside", "a;;b", {"a", "", "b"}, {"a", "b"}},
        {"only one", ";", {""}, {""}},
        {"only two", ";;", {"", ""}, {""}},
        {"blanks kept", " a ; b", {" a ", " b"}, {" a ", " b"}},
        {"three inside", "a;;;b;", {"a", "", "", "b"}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        // The old entry must be gone afterwards: SplitString replaces the contents and doesn't
        // append. The second call, into the filled result, relies on the same.
        TStringArray result = {"stale"};
        SplitString(c.in, ';', false, result);
        EXPECT_EQ(c.off, result) << c.text << ", merge off";
        SplitString(c.in, ';', true, result);
        EXPECT_EQ(c.on, result) << c.text << ", merge on";
    }
}

TEST(RyStrings, NextToken) {
    struct Case {
        const char* text;
        std::string in;
        bool merge;
        std::string token, rest;
    } cases[] = {
        {"one separator stepped over", "a;;b", false, "a", ";b"},
        {"run stepped over with merge", "a;;b", true, "a", "b"},
        {"end of text", "abc", false, "abc", ""},
        {"leading separator", ";x", false, "", "x"},
        {"trailing separator", "a;", false, "a", ""},
        {"trailing run with merge", "a;;;", true, "a", ""},
    };
    for (const auto& c : cases) {
        // The text is input and output at once: NextToken takes the token and the separators
        // behind it off the front.
        std::string text = c.in, token = "stale";
        NextToken(text, ';', c.merge, token);
        EXPECT_EQ(c.token, token) << c.text;
        EXPECT_EQ(c.rest, text) << c.text;
    }
}

// The excess of a long token is dropped, not carried over: 300 characters give one token of 255,
// and the next token begins after the separator.
TEST(RyStrings, TokensAreCutTo255Characters) {
    TStringArray result;
    SplitString(std::string(300, 'x') + ";" + std::string(255, 'y'), ';', false, result);
    ASSERT_EQ(2u, result.size());
    EXPECT_EQ(std::string(255, 'x'), result[0]);
    EXPECT_EQ(std::string(255, 'y'), result[1]);

    // A character of two bytes counts once and is never split.
    std::string accented;
    // One accented letter in UTF-8, two bytes long. 300 of them make 600 bytes, and the cut after
    // 255 characters leaves 510.
    for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
    SplitString(accented, ';', false, result);
    ASSERT_EQ(1u, result.size());
    EXPECT_EQ(accented.substr(0, 510), result[0]);
}

}  // namespace

// NameIndex answers look-ups by path as StringList::IndexOfPath does, also
// while its lines are edited; the comparison's pairing through it is
// checked against a linear scan in uListTools_test.cpp.
#include "tree/NameIndex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelvra {
namespace {

int AsIndex(uint32_t line) { return line == NameIndex::kNone ? -1 : static_cast<int>(line); }

// The apply's index must answer as StringList::IndexOfPath does, also
// after the put-back edits: case variants (also "\u017f", long s, whose
// upper case is an ASCII "S"), repeated names, lines without a name, and
// names that are not valid UTF-8; and every line's text as set.
TEST(NameIndex, AnswersAsIndexOfPathUnderEdits) {
    const std::vector<std::string> names = {"/a", "/A", "/a/b", "/A/B", "/\xc3\xa4", "/\xc3\x84",
                                            "/\xc3", "/b", "", "/s", "/\xc5\xbf"};
    const std::vector<std::string> lines = {"/a=1@x", "/A=2@x", "/a/b=-1@x", "/A/B=3@x", "/\xc3\xa4=4@x",
                                            "/\xc3\x84=5@x", "/\xc3=6@x", "/b=c=7@x", "=8@x", "no name", "",
                                            "/S=9@x", "/\xc5\xbf=10@x"};
    std::mt19937 rng(42);
    auto pick = [&rng](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    for (int round = 0; round < 50; ++round) {
        StringList list;
        for (int i = 0; i < 6; ++i) list.Add(pick(lines));
        const StringList given = list;
        const std::vector<std::string_view> views = LineViews(given);
        NameIndex index(views, NameIndex::Nameless::NeverFound);
        // Room made ahead (the table rebuilt) must change no answer.
        if (round % 2 == 1) index.Reserve(40, 20 * round, 400);
        for (int step = 0; step < 40; ++step) {
            if (rng() % 5 == 0 && list.Count() > 1) {
                // A line set to the text of another, given as the index's
                // own view of it (which the copy must not outlive).
                const int at = static_cast<int>(rng() % list.Count());
                const int from = static_cast<int>(rng() % list.Count());
                list[at] = std::string(list[from]);
                index.Set(static_cast<uint32_t>(at), index.Line(static_cast<uint32_t>(from)));
            } else if (rng() % 3 == 0 && list.Count() > 0) {
                const int at = static_cast<int>(rng() % list.Count());
                list[at] = pick(lines);
                index.Set(static_cast<uint32_t>(at), list[at]);
            } else if (rng() % 4 == 0) {
                list.Add(pick(lines));
                index.Set(index.Count(), list.lines().back());
            }
            ASSERT_EQ(static_cast<int>(index.Count()), list.Count());
            for (int i = 0; i < list.Count(); ++i)
                ASSERT_EQ(index.Line(static_cast<uint32_t>(i)), list[i]) << "round " << round << " step " << step;
            for (const std::string& n : names)
                ASSERT_EQ(AsIndex(index.Find(n)), list.IndexOfPath(n))
                    << "round " << round << " step " << step << " name " << n << "\n" << list.Text();
        }
    }
}

// Enough appended lines to make the table grow, with no room made ahead,
// some, or all: every one is still found.
TEST(NameIndex, FindsEveryAppendedLineAfterTheTableGrew) {
    for (const size_t reserved : {size_t{0}, size_t{30}, size_t{100}}) {
        const std::vector<std::string_view> none;
        NameIndex index(none, NameIndex::Nameless::NeverFound);
        index.Reserve(reserved, reserved, reserved * 8);
        for (uint32_t i = 0; i < 100; ++i) index.Set(i, "/f" + std::to_string(i) + "=1@x");
        for (uint32_t i = 0; i < 100; ++i) {
            ASSERT_EQ(i, index.Find("/f" + std::to_string(i))) << i;
            ASSERT_EQ(i, index.Find("/F" + std::to_string(i))) << i;
        }
    }
}

}  // namespace
}  // namespace kelvra

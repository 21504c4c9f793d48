#include "StrSearch.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "RyStrings.h"
#include "TextCase.h"

namespace kelvra {

namespace {

constexpr size_t kFail = static_cast<size_t>(-1);

// Reads the set that opens at pat[p] ("[") against the text unit c. Gives
// the pattern position where matching goes on, or kFail. The rules, in the
// order they are applied:
//  - right after "[": the end of the pattern, "[" or "]" fail at once;
//  - "^" there negates, and members begin behind it ("[^]" has none);
//  - members left to right: "]" ends the set; x "-" y is a range whatever
//    y is ("]" included); anything else is a member of its own;
//  - a plain set stops at the first member that matches, and matching goes
//    on behind the first "]" from that member on (the range's own bound
//    when it is "]"); a negated set fails at the first member that matches
//    and goes on behind its "]" when none does;
//  - the end of the pattern inside the set fails.
size_t MatchSet(const TextUnit* pat, size_t m, size_t p, TextUnit c) {
    size_t q = p + 1;
    if (q >= m || pat[q] == '[' || pat[q] == ']') return kFail;
    const bool negated = pat[q] == '^';
    if (negated) ++q;
    while (true) {
        if (q >= m) return kFail;
        if (pat[q] == ']') return negated ? q + 1 : kFail;
        const size_t member = q;
        bool hit;
        if (q + 1 < m && pat[q + 1] == '-') {
            if (q + 2 >= m) return kFail;
            hit = pat[q] <= c && c <= pat[q + 2];
            q += 3;
        } else {
            hit = pat[q] == c;
            q += 1;
        }
        if (!hit) continue;
        if (negated) return kFail;
        for (size_t r = member; r < m; ++r)
            if (pat[r] == ']') return r + 1;
        return kFail;
    }
}

// Buffers reused by every call on a thread, so that a walk that matches
// each entry allocates only while its texts still grow.
struct Scratch {
    std::vector<TextUnit> text, pattern;
    std::vector<uint8_t> cur, next;
};

Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// Marks, from the low positions up, what "*" reaches without consuming:
// the position behind it. True when a "*" that ends the pattern is reached,
// which matches whatever text is left.
inline bool Close(std::vector<uint8_t>& states, const TextUnit* pat, size_t m) {
    for (size_t p = 0; p < m; ++p) {
        if (states[p] && pat[p] == '*') {
            if (p + 1 == m) return true;
            states[p + 1] = 1;
        }
    }
    return false;
}

// The backtracking matcher's result depends only on the pair (text
// position, pattern position), so it equals the run of this automaton over
// pattern positions: every position that some way of matching the text read
// so far can stand at, advanced one text unit at a time. Time is
// text length x pattern length, memory one flag per pattern position.
bool Run(const std::vector<TextUnit>& text, const std::vector<TextUnit>& pattern, Scratch& s) {
    const TextUnit* pat = pattern.data();
    const size_t m = pattern.size();
    s.cur.assign(m + 1, 0);
    s.next.assign(m + 1, 0);
    s.cur[0] = 1;
    if (Close(s.cur, pat, m)) return true;
    for (const TextUnit c : text) {
        std::fill(s.next.begin(), s.next.end(), 0);
        bool any = false;
        for (size_t p = 0; p < m; ++p) {
            if (!s.cur[p]) continue;
            size_t to;
            switch (pat[p]) {
                case '*': to = p; break;
                case '?': to = p + 1; break;
                case '[': to = MatchSet(pat, m, p, c); break;
                default: to = pat[p] == c ? p + 1 : kFail; break;
            }
            if (to != kFail) {
                s.next[to] = 1;
                any = true;
            }
        }
        if (!any) return false;
        if (Close(s.next, pat, m)) return true;
        s.cur.swap(s.next);
    }
    return s.cur[m] != 0;
}

}  // namespace

bool WildcardMatch(std::string_view text, std::string_view pattern) {
    Scratch& s = ThreadScratch();
    s.text.clear();
    s.pattern.clear();
    AppendUnits(text, false, s.text);
    AppendUnits(pattern, false, s.pattern);
    return Run(s.text, s.pattern, s);
}

bool MatchesMask(std::string_view text, std::string_view mask) {
    Scratch& s = ThreadScratch();
    s.text.clear();
    s.pattern.clear();
    AppendUnits(text, true, s.text);
    AppendUnits(mask, true, s.pattern);
    return Run(s.text, s.pattern, s);
}

bool MatchesMaskList(std::string_view text, std::string_view maskList) {
    // The list is split as SplitString does (";", merge off), token by
    // token; the text is upper-cased once for all masks.
    Scratch& s = ThreadScratch();
    s.text.clear();
    AppendUnits(text, true, s.text);
    while (!maskList.empty()) {
        const std::string_view mask = CutToken(NextTokenView(maskList, ';', false));
        s.pattern.clear();
        AppendUnits(mask, true, s.pattern);
        if (Run(s.text, s.pattern, s)) return true;
    }
    return false;
}

}  // namespace kelvra

#include "text/StrSearch.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "text/RyStrings.h"
#include "text/TextCase.h"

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
    std::vector<uint32_t> cur, next;  // pattern positions that are live
    std::vector<uint32_t> mark;       // per position: the step it was last added in
    // MatchesMaskList keeps the masks of the list it saw last, split and
    // upper-cased, since a walk passes the same list for every entry.
    std::string listKey;
    bool listValid = false;
    std::vector<std::vector<TextUnit>> listMasks;
    std::vector<bool> listHasSet;
};

Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// The backtracking matcher's result depends only on the pair (text
// position, pattern position), so it equals the run of this automaton over
// pattern positions: the set of positions that some way of matching the
// text read so far can stand at, advanced one text unit at a time. Only
// live positions are visited; time is at most text length x pattern length.
class Automaton {
public:
    Automaton(const std::vector<TextUnit>& pattern, Scratch& s)
        : pat_(pattern.data()), m_(pattern.size()), s_(s) {
        s_.mark.assign(m_ + 1, 0);
    }

    bool Run(const std::vector<TextUnit>& text) {
        s_.cur.clear();
        if (Add(s_.cur, 0)) return true;
        for (const TextUnit c : text) {
            ++step_;
            s_.next.clear();
            for (const uint32_t p : s_.cur) {
                if (p == m_) continue;  // the pattern is used up, the text isn't
                size_t to;
                switch (pat_[p]) {
                    case '*': to = p; break;
                    case '?': to = p + 1; break;
                    case '[': to = MatchSet(pat_, m_, p, c); break;
                    default: to = pat_[p] == c ? p + 1 : kFail; break;
                }
                if (to != kFail && Add(s_.next, to)) return true;
            }
            if (s_.next.empty()) return false;
            s_.cur.swap(s_.next);
        }
        return s_.mark[m_] == step_;  // the end of the pattern is live
    }

private:
    // Makes p live in this step, and with it what a "*" reaches without
    // consuming: the position behind it. True when a "*" that ends the
    // pattern becomes live: it matches whatever text is left.
    bool Add(std::vector<uint32_t>& live, size_t p) {
        while (s_.mark[p] != step_) {
            s_.mark[p] = step_;
            live.push_back(static_cast<uint32_t>(p));
            if (p == m_ || pat_[p] != '*') return false;
            if (p + 1 == m_) return true;
            ++p;
        }
        return false;
    }

    const TextUnit* pat_;
    const size_t m_;
    Scratch& s_;
    uint32_t step_ = 1;
};

// A pattern of "*", "?" and plain characters only: the usual greedy walk
// that, on a mismatch, lets the last "*" take one more character. It
// decides the same thing as the backtracking matcher (whether some way of
// matching exists), most often in one pass over the text; at worst in text
// length x pattern length.
bool RunWithoutSets(const std::vector<TextUnit>& text, const std::vector<TextUnit>& pattern) {
    const size_t n = text.size(), m = pattern.size();
    size_t t = 0, p = 0;
    size_t starP = kFail, starT = 0;
    while (t < n) {
        if (p < m && pattern[p] == '*') {
            if (p + 1 == m) return true;
            starP = p++;
            starT = t;
        } else if (p < m && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (starP != kFail) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < m && pattern[p] == '*') ++p;
    return p == m;
}

bool HasSet(const std::vector<TextUnit>& pattern) {
    return std::find(pattern.begin(), pattern.end(), TextUnit('[')) != pattern.end();
}

bool Run(const std::vector<TextUnit>& text, const std::vector<TextUnit>& pattern, bool hasSet,
         Scratch& s) {
    if (!hasSet) return RunWithoutSets(text, pattern);
    return Automaton(pattern, s).Run(text);
}

bool Run(const std::vector<TextUnit>& text, const std::vector<TextUnit>& pattern, Scratch& s) {
    return Run(text, pattern, HasSet(pattern), s);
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
    Scratch& s = ThreadScratch();
    if (!s.listValid || s.listKey != maskList) {
        // Split as SplitString does (";", merge off, each mask cut to 255
        // characters), then upper-case each mask.
        s.listValid = false;
        s.listKey.assign(maskList);
        s.listMasks.clear();
        s.listHasSet.clear();
        std::string_view rest = maskList;
        while (!rest.empty()) {
            s.listMasks.emplace_back();
            AppendUnits(CutToken(NextTokenView(rest, ';', false)), true, s.listMasks.back());
            s.listHasSet.push_back(HasSet(s.listMasks.back()));
        }
        s.listValid = true;
    }
    if (s.listMasks.empty()) return false;
    s.text.clear();
    AppendUnits(text, true, s.text);
    for (size_t i = 0; i < s.listMasks.size(); ++i)
        if (Run(s.text, s.listMasks[i], s.listHasSet[i], s)) return true;
    return false;
}

}  // namespace kelvra

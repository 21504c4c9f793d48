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

bool Run(const std::vector<TextUnit>& text, const std::vector<TextUnit>& pattern, Scratch& s) {
    if (!HasSet(pattern)) return RunWithoutSets(text, pattern);
    return Automaton(pattern, s).Run(text);
}

// Decodes text and pattern (upper-cased when upper is set) into the
// thread's buffers and matches them.
bool MatchUnits(std::string_view text, std::string_view pattern, bool upper) {
    Scratch& s = ThreadScratch();
    s.text.clear();
    s.pattern.clear();
    AppendUnits(text, upper, s.text);
    AppendUnits(pattern, upper, s.pattern);
    return Run(s.text, s.pattern, s);
}

}  // namespace

bool WildcardMatch(std::string_view text, std::string_view pattern) {
    return MatchUnits(text, pattern, false);
}

bool MatchesMask(std::string_view text, std::string_view mask) { return MatchUnits(text, mask, true); }

bool MatchesMaskList(std::string_view text, std::string_view maskList) {
    // A walk passes the same list for every entry: the matcher of the list
    // seen last is kept.
    thread_local std::string key;
    thread_local MaskMatcher matcher{std::string_view()};
    if (key != maskList) {
        matcher = MaskMatcher(maskList);
        key.assign(maskList);
    }
    return matcher.Matches(text);
}

MaskMatcher::MaskMatcher(std::string_view maskList) {
    // The list split by SplitString, then each mask upper-cased once
    // instead of once per path.
    TStringArray tokens;
    SplitString(std::string(maskList), ';', false, tokens);
    for (const std::string& token : tokens) {
        Mask m{UpperCase(token), {}, Form::Wildcard};
        std::string_view u = m.upper;
        // An ASCII character of the upper-cased text is one unit of it, so
        // for a mask of ASCII literals and "*" at its ends, comparing bytes
        // gives what the matcher gives.
        const bool plain = IsAscii(u) && u.find_first_of("?[") == std::string_view::npos;
        if (plain) {
            const bool lead = !u.empty() && u.front() == '*';
            std::string_view inner = lead ? u.substr(1) : u;
            const bool trail = !inner.empty() && inner.back() == '*';
            if (trail) inner.remove_suffix(1);
            if (inner.find('*') == std::string_view::npos) {
                m.literal = std::string(inner);
                m.form = lead ? (trail ? Form::Contains : Form::Suffix)
                              : (trail ? Form::Prefix : Form::Equal);
            }
        }
        masks_.push_back(std::move(m));
    }
}

bool MaskMatcher::Matches(std::string_view path) const {
    if (masks_.empty()) return false;
    const std::string upperPath = UpperCase(path);
    const std::string_view t = upperPath;
    for (const Mask& m : masks_) {
        const std::string_view lit = m.literal;
        bool hit = false;
        switch (m.form) {
        case Form::Equal: hit = t == lit; break;
        case Form::Suffix: hit = t.size() >= lit.size() && t.substr(t.size() - lit.size()) == lit; break;
        case Form::Prefix: hit = t.substr(0, lit.size()) == lit; break;
        case Form::Contains: hit = t.find(lit) != std::string_view::npos; break;
        case Form::Wildcard: hit = WildcardMatch(t, m.upper); break;
        }
        if (hit) return true;
    }
    return false;
}

namespace {

// Whether the first element of a mask can match "/", which every path the
// walkers test begins with: "/", "*", "?" and a set that takes "/" can; a
// plain character can't, so neither can the whole mask.
bool FirstCanBeSlash(std::string_view mask) {
    switch (mask.front()) {
    case '/':
    case '*':
    case '?': return true;
    case '[': {
        const std::vector<TextUnit> units = DecodeUnits(mask);
        return MatchSet(units.data(), units.size(), 0, '/') != kFail;
    }
    default: return false;
    }
}

}  // namespace

std::vector<MaskWarning> SuspiciousMasks(std::string_view maskList) {
    std::vector<MaskWarning> warnings;
    size_t start = 0;
    // Cut as MatchesMaskList cuts: a single ";" at the very end ends the
    // last mask and starts none.
    while (start < maskList.size()) {
        const size_t semi = maskList.find(';', start);
        const bool afterSemi = start > 0;
        const bool beforeSemi = semi != std::string_view::npos;
        const std::string_view mask =
            maskList.substr(start, beforeSemi ? semi - start : std::string_view::npos);
        const char* reason = nullptr;
        if (mask.empty() && afterSemi && beforeSemi) {
            reason = "is empty: it matches no path";
        } else if (afterSemi && mask.front() == ' ') {
            reason = "begins with a blank, which is part of the mask";
        } else if (beforeSemi && !mask.empty() && mask.back() == ' ') {
            reason = "ends with a blank, which is part of the mask";
        } else if (!mask.empty() && mask.front() == ' ') {
            // A whole list that begins with a blank: no path begins so.
            reason = "begins with a blank, which is part of the mask";
        } else {
            for (size_t i = 0; i < mask.size() && !reason; ++i)
                if (mask[i] == ',' && (i == 0 || (mask[i - 1] != '*' && mask[i - 1] != '?')))
                    reason = "holds a \",\": masks are separated by \";\"";
        }
        std::string text = reason ? reason : "";
        if (!reason && !mask.empty() && !FirstCanBeSlash(mask)) {
            const std::string m(mask);
            text = "never matches, since every path begins with \"/\": use \"*/" + m +
                   "\" (in any folder) or \"/" + m + "\" (at the top only)";
        }
        if (!text.empty()) warnings.push_back({std::string(mask), text});
        if (!beforeSemi) break;
        start = semi + 1;
    }
    return warnings;
}

}  // namespace kelvra

// The mask matcher written the plain way: recursive backtracking without
// memory, step by step as the mask rules read. Exponential on masks with many
// "*"; kept only to check the fast matcher of StrSearch against it (unit
// test and fuzz target). Header-only, pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/RyStrings.h"
#include "text/TextCase.h"

namespace kelvra::test {

using Units = std::vector<TextUnit>;

inline bool ReferenceMatchAt(const Units& text, size_t t, const Units& pat, size_t p) {
    const size_t n = text.size(), m = pat.size();
    while (true) {
        // 1. End of the pattern: true only at the end of the text.
        if (p == m) return t == n;
        const TextUnit c = pat[p];
        if (c == '*') {
            // 2. A last "*" takes whatever is left; otherwise try the rest
            //    against every tail, longest first, then against the end.
            if (p + 1 == m) return true;
            for (size_t tail = t; tail < n; ++tail)
                if (ReferenceMatchAt(text, tail, pat, p + 1)) return true;
            t = n;
            ++p;
        } else if (c == '?') {
            // 3. Any one character.
            if (t == n) return false;
            ++t;
            ++p;
        } else if (c == '[') {
            // 4. A set.
            size_t q = p + 1;
            if (q == m || pat[q] == '[' || pat[q] == ']') return false;  // rule 1
            bool negated = false;
            if (pat[q] == '^') {  // rule 2
                negated = true;
                ++q;
            }
            if (t == n) return false;  // rule 6
            const TextUnit ch = text[t];
            size_t resume = 0;
            bool done = false;
            while (!done) {
                if (q == m) return false;  // rule 7
                if (pat[q] == ']') {       // rule 3: the set ends
                    if (!negated) return false;  // rule 4
                    resume = q + 1;
                    done = true;
                    break;
                }
                const size_t first = q;
                bool matches;
                if (q + 1 < m && pat[q + 1] == '-') {
                    if (q + 2 == m) return false;  // rule 7: range runs into the end
                    matches = pat[q] <= ch && ch <= pat[q + 2];
                    q += 3;
                } else {
                    matches = pat[q] == ch;
                    q += 1;
                }
                if (matches) {
                    if (negated) return false;  // rule 4
                    // rule 5: the next "]" from the matching member on.
                    size_t r = first;
                    while (r < m && pat[r] != ']') ++r;
                    if (r == m) return false;
                    resume = r + 1;
                    done = true;
                }
            }
            ++t;
            p = resume;
        } else {
            // 5. Any other character stands for itself.
            if (t == n || text[t] != c) return false;
            ++t;
            ++p;
        }
    }
}

inline bool ReferenceWildcardMatch(std::string_view text, std::string_view pattern) {
    return ReferenceMatchAt(DecodeUnits(text), 0, DecodeUnits(pattern), 0);
}

inline bool ReferenceMatchesMask(std::string_view text, std::string_view mask) {
    return ReferenceMatchAt(UpperUnits(text), 0, UpperUnits(mask), 0);
}

inline bool ReferenceMatchesMaskList(std::string_view text, std::string_view maskList) {
    TStringArray masks;
    SplitString(std::string(maskList), ';', false, masks);
    for (const auto& mask : masks)
        if (ReferenceMatchesMask(text, mask)) return true;
    return false;
}

}  // namespace kelvra::test

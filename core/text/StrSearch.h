// The exclusion-mask matchers ("*", "?", bracket sets over whole texts),
// MaskMatcher, the one split of a mask list, and the warnings of masks that
// can't be meant or never match (SuspiciousMasks). Safe from any thread (each
// thread reuses buffers of its own); nothing here fails: a malformed set
// fails the match where its reading breaks off.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

// Time grows at most with the product of the text and mask lengths. A
// malformed set is "[" at the end, "[]", or one without a closing "]".

// True when the whole text matches the whole pattern; letter case counts.
// Units are code points of UTF-8 (invalid bytes one by one), see TextCase.h.
bool WildcardMatch(std::string_view text, std::string_view pattern);

// WildcardMatch of the upper-cased text against the upper-cased mask.
bool MatchesMask(std::string_view text, std::string_view mask);

// True when text matches at least one mask of the ";"-separated list
// (split by SplitString, merge off; each mask cut to 255 characters):
// MaskMatcher(maskList).Matches(text), the matcher kept per thread for the
// list seen last.
bool MatchesMaskList(std::string_view text, std::string_view maskList);

// An exclusion mask list split and upper-cased once, for walkers that test
// many paths against the same list: Matches(path) is MatchesMaskList(path,
// maskList) without splitting the list per path.
class MaskMatcher {
public:
    explicit MaskMatcher(std::string_view maskList);
    bool Matches(std::string_view path) const;
    bool Empty() const { return masks_.empty(); }

private:
    // Masks of plain ASCII characters with "*" only at their ends are
    // answered by comparing texts; every other mask goes to WildcardMatch.
    enum class Form { Equal, Suffix, Prefix, Contains, Wildcard };
    struct Mask {
        std::string upper;    // the whole mask, upper-cased
        std::string literal;  // without its "*" (the forms but Wildcard)
        Form form;
    };
    std::vector<Mask> masks_;
};

// A mask of a list that can hardly be meant as typed, and why.
struct MaskWarning {
    std::string mask;    // as the list holds it
    std::string reason;  // "begins with a blank, ...", for the user
};

// The masks of a ";"-separated list that match other than the user most
// likely thinks: a blank next to a ";" or at the list's start (it is part of
// the mask), a "," that does not follow a "*" or "?" (it separates
// nothing), an empty mask between two ";", and a mask that never matches
// because its first element can't be the "/" every path begins with ("img",
// "tree*"; the reason names "*/img" and "/img"). In list order, each mask
// once with its first reason. Only a warning: the list still works as
// written.
std::vector<MaskWarning> SuspiciousMasks(std::string_view maskList);

}  // namespace kelvra

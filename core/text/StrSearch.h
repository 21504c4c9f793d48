// The exclusion-mask matchers: "*", "?" and bracket sets over whole texts.
// Safe from any thread (each thread reuses buffers of its own); nothing here
// fails: a malformed set ("[" at the end, "[]", no closing "]") fails the
// match where its reading breaks off. Time grows at most with the product
// of the text and mask lengths.
#pragma once

#include <string_view>

namespace kelvra {

// True when the whole text matches the whole pattern; letter case counts.
// Units are code points of UTF-8 (invalid bytes one by one), see TextCase.h.
bool WildcardMatch(std::string_view text, std::string_view pattern);

// WildcardMatch of the upper-cased text against the upper-cased mask.
bool MatchesMask(std::string_view text, std::string_view mask);

// True when text matches at least one mask of the ";"-separated list
// (split by SplitString, merge off; each mask cut to 255 characters).
bool MatchesMaskList(std::string_view text, std::string_view maskList);

}  // namespace kelvra

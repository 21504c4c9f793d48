// Letter case for UTF-8 names: upper-casing and case-insensitive comparison
// by Unicode code points (ICU), with bytes that are not valid UTF-8 taken one
// by one. Pure functions, safe from any thread; nothing here fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

// One unit of a decoded text: a Unicode code point, or, for a byte that is
// not part of a valid UTF-8 sequence, 0xDC00 + the byte (the range of lone
// surrogates, which valid UTF-8 never yields). Units order as numbers.
using TextUnit = char32_t;

// Decodes text into units (see TextUnit).
std::vector<TextUnit> DecodeUnits(std::string_view text);

// Each unit upper-cased by its simple Unicode mapping; invalid bytes stay.
std::vector<TextUnit> UpperUnits(std::string_view text);

// The text with every code point upper-cased (simple mapping); bytes that
// are not valid UTF-8 are copied unchanged.
std::string UpperCase(std::string_view text);

// Three-way comparison ignoring letter case: the upper-cased units compared
// as numbers, so a text sorts before every longer text that begins with it.
// Negative, 0 or positive.
int CompareTextIgnoreCase(std::string_view a, std::string_view b);

// True when both texts are equal ignoring letter case.
bool SameTextIgnoreCase(std::string_view a, std::string_view b);

}  // namespace kelvra

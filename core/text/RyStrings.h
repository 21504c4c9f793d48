// Text splitting: SplitString and NextToken, as the mask list uses them.
// Pure functions over the caller's values; nothing here fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

// Growable array of tokens; each stored token keeps at most 255 characters.
// A character is a unit of TextCase.h (a code point, or a byte that is not
// valid UTF-8), so a cut never splits a character.
using TStringArray = std::vector<std::string>;

inline constexpr size_t kMaxTokenLength = 255;

// Empties result, then appends the tokens of text cut at separator (each cut
// to 255 characters). With merge, a run of separators after a token counts as
// one. A single trailing separator yields no empty last token.
void SplitString(const std::string& text, char separator, bool merge, TStringArray& result);

// Takes the first token off text into token; text keeps what follows the
// token and its separator (with merge, its whole run of separators).
void NextToken(std::string& text, char separator, bool merge, std::string& token);

// NextToken over a view: returns the token (a view into text, uncut) and
// moves text behind it. Allocates nothing.
std::string_view NextTokenView(std::string_view& text, char separator, bool merge);

// The first 255 characters of token (see TStringArray).
std::string_view CutToken(std::string_view token);

}  // namespace kelvra

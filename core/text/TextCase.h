// Letter case for UTF-8 names, the one home of every case-folding rule:
// upper-casing, comparison and hashing ignoring case by code points (ICU),
// invalid bytes one by one, ASCII on a fast path that allocates nothing.
// Pure functions, safe from any thread; nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

// One unit of a decoded text: a Unicode code point, or, for a byte that is
// not part of a valid UTF-8 sequence, 0xDC00 + the byte (the range of lone
// surrogates, which valid UTF-8 never yields). Units order as numbers.
using TextUnit = char32_t;

// Decodes the unit that starts at byte pos of text (pos < text.size()) and
// moves pos behind it. Strict UTF-8: overlong forms, surrogates, code points
// above U+10FFFF and cut sequences make their first byte an invalid unit,
// and decoding goes on with the next byte.
TextUnit NextUnit(std::string_view text, size_t& pos);

// The unit upper-cased by its simple Unicode mapping; invalid bytes stay.
TextUnit UpperUnit(TextUnit unit);

// Decodes text into units (see TextUnit).
std::vector<TextUnit> DecodeUnits(std::string_view text);

// Each unit upper-cased by its simple Unicode mapping; invalid bytes stay.
std::vector<TextUnit> UpperUnits(std::string_view text);

// Appends the units of text to out, upper-cased when upper is set; out is
// not cleared first (lets callers reuse a buffer).
void AppendUnits(std::string_view text, bool upper, std::vector<TextUnit>& out);

// The number of bytes of text taken by its first maxUnits units (all of
// text when it has fewer): a cut that never splits a character.
size_t UnitPrefixBytes(std::string_view text, size_t maxUnits);

// The text with every code point upper-cased (simple mapping); bytes that
// are not valid UTF-8 are copied unchanged.
std::string UpperCase(std::string_view text);

// Three-way comparison ignoring letter case: the upper-cased units compared
// as numbers, so a text sorts before every longer text that begins with it
// (with it as the first units, which every cut before an ASCII character,
// such as "/", gives). Negative, 0 or positive.
int CompareIgnoringCase(std::string_view a, std::string_view b);

// True when both texts are equal ignoring letter case.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// A hash under which texts equal ignoring case meet: equal for any two
// texts EqualIgnoringCase calls equal. Eight bytes at a time for ASCII.
uint64_t CaseFoldHash(std::string_view text);

// True when no byte of text is above 0x7F.
bool IsAscii(std::string_view text);

// "a".."z" to "A".."Z" and back; every other byte as it is. For fixed ASCII words
// (file extensions, month names) that no other letter may stand in for.
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The text made safe for one line of a terminal or a log: every control
// byte (below 0x20, and 0x7F), every byte 0x80-0x9F that is no part of a
// valid UTF-8 character (an 8-bit C1 control) and each byte of a C1 control
// in UTF-8 (U+0080-U+009F) is written as \xNN, so that a name from outside
// can neither split a message into two lines nor send escape sequences.
// Every other character and invalid byte stays.
std::string PrintableText(std::string_view text);
// A path as an issue or error shows it: PrintableText, cut short after 200
// bytes ("...") when it is very long.
std::string ShownPath(std::string_view path);

// True when text holds a C0 control character, DEL, or a C1 code point
// written in UTF-8 (0xC2 0x80 to 0xC2 0x9F). Nothing here fails.
bool HasControlCharacter(std::string_view text);

}  // namespace kelvra

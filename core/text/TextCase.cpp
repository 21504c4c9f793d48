#include "text/TextCase.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace kelvra {

namespace {

constexpr TextUnit kInvalidBase = 0xDC00;

inline bool IsInvalidUnit(TextUnit u) { return u >= 0xDC80 && u <= 0xDCFF; }

inline unsigned char AsciiUpper(unsigned char c) {
    return static_cast<unsigned char>(kelvra::AsciiUpper(static_cast<char>(c)));
}

inline bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kOnes = 0x0101010101010101ull;

uint64_t LoadWord(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

uint64_t LoadTail(const char* p, size_t n) {  // n < 8, zero-filled
    uint64_t w = 0;
    if (n) std::memcpy(&w, p, n);  // an empty view may have no data pointer
    return w;
}

// Eight bytes at p, none of them with the high bit set.
inline bool LoadAscii8(const char* p, uint64_t& word) {
    word = LoadWord(p);
    return (word & kHighBits) == 0;
}

// "a".."z" of every byte below 0x80 turned into "A".."Z"; other bytes kept.
uint64_t UpperAsciiWord(uint64_t x) {
    uint64_t low7 = x & ~kHighBits;
    uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;
    uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * kOnes;
    uint64_t isLower = atLeastA & ~aboveZ & ~x & kHighBits;
    return x ^ (isLower >> 2);
}

uint64_t Mix(uint64_t h, uint64_t w) {
    h ^= w;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

// Hash of the text with ASCII letters upper-cased.
uint64_t HashUpperAscii(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = 0x243F6A8885A308D3ull ^ n;
    for (; n >= 8; p += 8, n -= 8) h = Mix(h, UpperAsciiWord(LoadWord(p)));
    if (n) h = Mix(h, UpperAsciiWord(LoadTail(p, n)));
    return h ^ (h >> 32);
}

void AppendUtf8(std::string& out, TextUnit u) {
    if (IsInvalidUnit(u)) {
        out.push_back(static_cast<char>(u - kInvalidBase));
    } else if (u < 0x80) {
        out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (u >> 12)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (u >> 18)));
        out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
}

// Compares from byte i on, where i is a unit boundary of both texts.
int CompareUnitsFrom(std::string_view a, std::string_view b, size_t i) {
    size_t ia = i, ib = i;
    while (true) {
        if (ia == a.size()) return ib == b.size() ? 0 : -1;
        if (ib == b.size()) return 1;
        TextUnit ua = UpperUnit(NextUnit(a, ia));
        TextUnit ub = UpperUnit(NextUnit(b, ib));
        if (ua != ub) return ua < ub ? -1 : 1;
    }
}

}  // namespace

TextUnit NextUnit(std::string_view text, size_t& pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    const unsigned char b0 = s[pos];
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    TextUnit cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;          // no overlong forms
        else if (b0 == 0xED) hi = 0x9F;     // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;          // no overlong forms
        else if (b0 == 0xF4) hi = 0x8F;     // nothing above U+10FFFF
    }
    if (need == 0 || n - pos <= need || s[pos + 1] < lo || s[pos + 1] > hi) {
        ++pos;
        return kInvalidBase + b0;
    }
    for (size_t k = 2; k <= need; ++k) {
        if (!IsCont(s[pos + k])) {
            ++pos;
            return kInvalidBase + b0;
        }
    }
    for (size_t k = 1; k <= need; ++k) cp = (cp << 6) | (s[pos + k] & 0x3F);
    pos += need + 1;
    return cp;
}

TextUnit UpperUnit(TextUnit unit) {
    if (unit < 0x80) return AsciiUpper(static_cast<unsigned char>(unit));
    if (IsInvalidUnit(unit)) return unit;
    return static_cast<TextUnit>(u_toupper(static_cast<UChar32>(unit)));
}

void AppendUnits(std::string_view text, bool upper, std::vector<TextUnit>& out) {
    out.reserve(out.size() + text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            out.push_back(upper ? AsciiUpper(c) : c);
            ++pos;
        } else {
            TextUnit u = NextUnit(text, pos);
            out.push_back(upper ? UpperUnit(u) : u);
        }
    }
}

std::vector<TextUnit> DecodeUnits(std::string_view text) {
    std::vector<TextUnit> out;
    AppendUnits(text, false, out);
    return out;
}

std::vector<TextUnit> UpperUnits(std::string_view text) {
    std::vector<TextUnit> out;
    AppendUnits(text, true, out);
    return out;
}

size_t UnitPrefixBytes(std::string_view text, size_t maxUnits) {
    size_t pos = 0;
    for (size_t units = 0; units < maxUnits && pos < text.size(); ++units) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
        else NextUnit(text, pos);
    }
    return pos;
}

std::string UpperCase(std::string_view text) {
    std::string out(text);
    size_t i = 0;
    for (; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= 0x80) break;
        out[i] = static_cast<char>(AsciiUpper(c));
    }
    if (i == out.size()) return out;
    // Beyond ASCII a character may change its length: rebuild from i on.
    out.resize(i);
    size_t pos = i;
    while (pos < text.size()) AppendUtf8(out, UpperUnit(NextUnit(text, pos)));
    return out;
}

int CompareIgnoringCase(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    size_t i = 0;
    // Equal ASCII runs eight bytes at a time (paths share long prefixes).
    uint64_t wa, wb;
    while (i + 8 <= n && LoadAscii8(a.data() + i, wa) && LoadAscii8(b.data() + i, wb) && wa == wb)
        i += 8;
    for (; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if ((ca | cb) & 0x80) return CompareUnitsFrom(a, b, i);
        if (ca != cb) {
            const unsigned char ua = AsciiUpper(ca), ub = AsciiUpper(cb);
            if (ua != ub) return ua < ub ? -1 : 1;
        }
    }
    if (a.size() == b.size()) return 0;
    // The shorter text's units are used up; the longer one has at least one
    // unit left, so it sorts after.
    return a.size() < b.size() ? -1 : 1;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
    return CompareIgnoringCase(a, b) == 0;
}

bool IsAscii(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    uint64_t acc = 0;
    for (; n >= 8; p += 8, n -= 8) acc |= LoadWord(p);
    acc |= LoadTail(p, n);
    return (acc & kHighBits) == 0;
}

uint64_t CaseFoldHash(std::string_view text) {
    // UpperCase of texts equal ignoring case gives the same text.
    if (IsAscii(text)) return HashUpperAscii(text);
    return HashUpperAscii(UpperCase(text));
}

std::string ShownPath(std::string_view path) {
    constexpr size_t kShown = 200;
    if (path.size() <= kShown) return PrintableText(path);
    return PrintableText(path.substr(0, kShown)) + "...";
}

std::string PrintableText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                escape(c);
            else
                out += text[i];
            ++i;
            continue;
        }
        // Strict: a terminal in an 8-bit mode takes a raw byte 0x80-0x9F
        // that is no part of a valid character for a C1 control (0x9B is
        // CSI), and one in UTF-8 takes U+0080-U+009F so; both are written
        // out. Every other character, and every other invalid byte (a name
        // in Latin-1), stays as it is.
        const size_t start = i;
        const TextUnit unit = NextUnit(text, i);
        if ((unit >= 0x80 && unit <= 0x9f) || (unit >= 0xDC80 && unit <= 0xDC9F))
            for (size_t k = start; k < i; ++k) escape(static_cast<unsigned char>(text[k]));
        else
            out.append(text.substr(start, i - start));
    }
    return out;
}

bool HasControlCharacter(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size()) {
            const unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9f) return true;
        }
    }
    return false;
}

}  // namespace kelvra

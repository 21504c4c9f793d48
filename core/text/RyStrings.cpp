#include "text/RyStrings.h"

#include "text/TextCase.h"

namespace kelvra {

std::string_view NextTokenView(std::string_view& text, char separator, bool merge) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n && text[i] != separator) ++i;
    const std::string_view token = text.substr(0, i);
    if (merge) {
        while (i < n && text[i] == separator) ++i;
    } else {
        ++i;  // the separator, or nothing at the end of the text
    }
    text = i < n ? text.substr(i) : std::string_view();
    return token;
}

void NextToken(std::string& text, char separator, bool merge, std::string& token) {
    std::string_view rest = text;
    token = std::string(NextTokenView(rest, separator, merge));
    text = std::string(rest);
}

std::string_view CutToken(std::string_view token) {
    if (token.size() <= kMaxTokenLength) return token;  // never more units than bytes
    return token.substr(0, UnitPrefixBytes(token, kMaxTokenLength));
}

void SplitString(const std::string& text, char separator, bool merge, TStringArray& result) {
    result.clear();
    std::string_view rest = text;  // the working copy; the caller's text stays
    while (!rest.empty()) result.emplace_back(CutToken(NextTokenView(rest, separator, merge)));
}

}  // namespace kelvra

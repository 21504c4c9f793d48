#include "sync/TransferMode.h"

#include <string>

#include "text/TextCase.h"

namespace kelvra {

const char* const TransferTypeNames[2] = {"ASCII", "BINARY"};

namespace {

// Every extension is followed by ";", the last one too. The test is a plain
// substring search, so the tail of a listed extension ("S" of "JS") and the
// empty extension of a name ending in "." count as text as well.
constexpr std::string_view kTextExtensions =
    "ASP;BAT;C;CFM;CGI;CONF;CPP;CSS;DHTML;DIZ;H;HPP;HTM;HTML;INC;JS;MAK;NFO;PAS;PATCH;PHP;"
    "PHTML;PINERC;PL;QMAIL;SH;SHTML;SQL;TCL;TPL;TXT;VBS;";

constexpr size_t kExtensionChars = 8;

}  // namespace

bool IsBinaryFile(std::string_view path) {
    // The last "." anywhere in the path, folder names included; without one
    // the start of the path stands in for the extension.
    size_t dot = path.rfind('.');
    std::string_view taken = dot == std::string_view::npos ? path : path.substr(dot + 1);
    taken = taken.substr(0, kExtensionChars);

    std::string search;
    search.reserve(taken.size() + 1);
    for (char c : taken) search += AsciiUpper(c);
    search += ';';
    return kTextExtensions.find(search) == std::string_view::npos;
}

}  // namespace kelvra

/*
 * Builds the text lines of snapshots and change lists, takes sizes back out of them and decides
 * which names may go in. Lines have no escaping, and the builders check nothing, so a name has to
 * pass SnapshotNameFault before a line is made from it. To read a size, SizeText cuts it from a
 * line's value and SizeOf turns it into a number.
 */
#include "tree/Snapshot.h"

#include "text/TextCase.h"

#include <charconv>

#include "text/Numbers.h"

namespace kelvra {

void AppendSnapshotLine(std::string& out, std::string_view path, int64_t size, std::string_view stamp) {
    char digits[24];
    // An int64_t takes at most 20 characters with its sign, so the conversion can't run out of
    // room.
    const auto res = std::to_chars(digits, digits + sizeof digits, size);
    out.append(path).push_back('=');
    out.append(digits, res.ptr);
    out.push_back('@');
    out.append(stamp);
}

std::string SnapshotLine(std::string_view path, int64_t size, std::string_view stamp) {
    // Reserved exactly: the walkers hold many of these lines.
    char digits[24];
    // Converted here only for its length: "/a", 120 and a 15-byte stamp reserve 2 + 1 + 3 + 1 + 15
    // = 22 bytes.
    const auto res = std::to_chars(digits, digits + sizeof digits, size);
    std::string line;
    line.reserve(path.size() + 1 + static_cast<size_t>(res.ptr - digits) + 1 + stamp.size());
    AppendSnapshotLine(line, path, size, stamp);
    return line;
}

std::string ChangeLine(std::string_view path, std::string_view word) {
    std::string line;
    line.reserve(path.size() + 1 + word.size());
    line.append(path).push_back('=');
    line.append(word);
    return line;
}

std::string_view SizeText(std::string_view value) {
    const size_t at = value.find('@');
    return at == std::string_view::npos ? std::string_view() : value.substr(0, at);
}

int64_t SizeOf(std::string_view sizeText) {
    int64_t size = -1;
    return ParseDigits(sizeText, size) ? size : -1;
}

const char* SnapshotNameFault(std::string_view name, NameSource source) {
    const bool slash = name.find('/') != std::string_view::npos;
    const bool nul = name.find('\0') != std::string_view::npos;
    const bool lineBreak = name.find_first_of("\r\n") != std::string_view::npos;
    const bool equals = name.find('=') != std::string_view::npos;
    if (source == NameSource::LocalTree) {
        if (equals) return "the name holds \"=\", which a snapshot line can't hold; left out";
        if (lineBreak) return "the name holds a line break, which a snapshot line can't hold; left out";
        return nullptr;
    }
    if (slash) return "the name holds \"/\"";
    if (nul || lineBreak) return "the name holds a NUL, CR or LF";
    // Tested after NUL, CR and LF, so that those keep their own reason.
    if (HasControlCharacter(name)) return "the name holds a control character";
    // Since such folders are never entered, the folder part of a path never
    // holds "=": the name's "=" is the path's.
    if (equals) return "the path holds \"=\"";
    return nullptr;
}

}  // namespace kelvra

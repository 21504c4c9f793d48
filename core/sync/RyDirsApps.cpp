#include "sync/RyDirsApps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/Errors.h"
#include "text/Files.h"
#include "text/TextCase.h"

namespace kelvra {

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd = CurrentFolder(path);
    if (cwd.back() != '/') cwd += '/';
    return cwd + path;
}

// --- The shell-link writer -------------------------------------------------
// The layout is the one of the Windows shell-link binary format: a 76-byte
// header, a LinkInfo block whose local base path is the target, and the
// string data (working folder, arguments) in UTF-16, then the terminal block.
// Nothing else is set: no ID list, description, icon, hot key or show state
// beyond "normal window".

void PutU16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void PutU32(std::string& out, uint32_t v) {
    PutU16(out, v & 0xFFFF);
    PutU16(out, v >> 16);
}

// UTF-8 to UTF-16LE code units. A byte that isn't valid UTF-8 becomes the
// lone surrogate 0xDC00 + byte, as TextCase decodes it.
std::u16string ToUtf16(std::string_view text) {
    std::u16string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const TextUnit u = NextUnit(text, pos);
        if (u >= 0x10000) {
            const char32_t v = u - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(u);
        }
    }
    return out;
}

void PutUtf16(std::string& out, const std::u16string& text) {
    for (char16_t c : text) PutU16(out, c);
}

// A StringData entry: its length in UTF-16 units, then the units.
void PutStringData(std::string& out, const std::string& linkFile, std::string_view text) {
    const std::u16string units = ToUtf16(text);
    if (units.size() > 0xFFFF) throw FileError(linkFile, "a shortcut field is longer than 65535 characters");
    PutU16(out, static_cast<uint32_t>(units.size()));
    PutUtf16(out, units);
}

constexpr uint32_t kHasLinkInfo = 0x00000002;
constexpr uint32_t kHasWorkingDir = 0x00000010;
constexpr uint32_t kHasArguments = 0x00000020;
constexpr uint32_t kIsUnicode = 0x00000080;
constexpr uint32_t kVolumeIDAndLocalBasePath = 0x00000001;
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kShowNormal = 1;

std::string LinkInfo(const std::string& target) {
    // VolumeID: size, drive type, serial number, offset of the (empty) label.
    std::string volume;
    PutU32(volume, 0x11);
    PutU32(volume, kDriveFixed);
    PutU32(volume, 0);
    PutU32(volume, 0x10);
    volume += '\0';

    // The header with the two Unicode offsets is 0x24 bytes long.
    const uint32_t headerSize = 0x24;
    const uint32_t volumeOffset = headerSize;
    const uint32_t baseOffset = volumeOffset + static_cast<uint32_t>(volume.size());
    const uint32_t suffixOffset = baseOffset + static_cast<uint32_t>(target.size()) + 1;
    const uint32_t baseUnicodeOffset = suffixOffset + 1;
    const std::u16string targetUnits = ToUtf16(target);
    const uint32_t suffixUnicodeOffset =
        baseUnicodeOffset + static_cast<uint32_t>(targetUnits.size() + 1) * 2;
    const uint32_t size = suffixUnicodeOffset + 2;

    std::string info;
    PutU32(info, size);
    PutU32(info, headerSize);
    PutU32(info, kVolumeIDAndLocalBasePath);
    PutU32(info, volumeOffset);
    PutU32(info, baseOffset);
    PutU32(info, 0);  // no network share
    PutU32(info, suffixOffset);
    PutU32(info, baseUnicodeOffset);
    PutU32(info, suffixUnicodeOffset);
    info += volume;
    info += target;
    info += '\0';
    info += '\0';  // empty common path suffix
    PutUtf16(info, targetUnits);
    PutU16(info, 0);
    PutU16(info, 0);  // empty Unicode suffix
    return info;
}

// --- The desktop-entry writer ----------------------------------------------

// One argument of an Exec key: always in double quotes, with '"', '`', '$'
// and '\' escaped by a backslash inside them, and '%' doubled so that it is
// no field code.
std::string QuoteExecArgument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// The escapes of a string value: backslash, and the control characters that
// would otherwise break the line.
std::string EscapeValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

void ForceDirs(const std::string& folder) {
    if (folder.empty()) throw FileError("(empty folder name)", SystemReason(ENOENT));
    // Create from the top down: every prefix that ends before a "/", then
    // the folder itself. Existing folders are passed over.
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        if (!part.empty() && part.back() != '/' && !IsDirectory(part)) MakeFolder(part);
        if (end == std::string::npos) break;
    }
}

std::string LauncherProgram(const std::string& program) {
    const std::string name = program.substr(program.rfind('/') + 1);
    const char* path = std::getenv("PATH");
    if (name.empty() || path == nullptr) return program;
    std::string_view folders = path;
    while (!folders.empty()) {
        const size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty() || folder[0] != '/') continue;
        std::string candidate(folder);
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return program;
}

void CreateShortcut(const std::string& linkFile, const std::string& target,
                    const std::string& arguments, const std::string& workingFolder) {
    const std::string fullTarget = AbsolutePath(target);
    std::string folder = workingFolder;
    if (folder.empty()) folder = fullTarget.substr(0, fullTarget.rfind('/') + 1);

    uint32_t flags = kHasLinkInfo | kHasWorkingDir | kIsUnicode;
    if (!arguments.empty()) flags |= kHasArguments;

    std::string out;
    PutU32(out, 0x4C);  // header size
    // LinkCLSID 00021401-0000-0000-C000-000000000046.
    out += std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
    PutU32(out, flags);
    PutU32(out, 0);                      // file attributes
    out += std::string(24, '\0');        // creation, access and write times
    PutU32(out, 0);                      // file size
    PutU32(out, 0);                      // icon index
    PutU32(out, kShowNormal);
    PutU16(out, 0);                      // hot key
    out += std::string(10, '\0');        // reserved
    out += LinkInfo(fullTarget);
    PutStringData(out, linkFile, folder);
    if (!arguments.empty()) PutStringData(out, linkFile, arguments);
    PutU32(out, 0);  // terminal block
    WriteFileAtomically(linkFile, out);
}

void CreateDesktopLauncher(const std::string& desktopFile, const std::string& program,
                           const std::string& argument, const std::string& name) {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + EscapeValue(name) + "\n";
    text += "Exec=" + EscapeValue(QuoteExecArgument(AbsolutePath(program)) + " " +
                                  QuoteExecArgument(argument)) +
            "\n";
    text += "Terminal=false\n";
    // Executable, as file managers want a launcher to be before they run it.
    WriteFileAtomically(desktopFile, text, 0777);
}

}  // namespace kelvra

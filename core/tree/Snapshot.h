// The snapshot format, the one home of its rules for both walkers, the
// comparison and the apply: the line, the folder size, the change words, the
// name check. Pure functions, safe from any thread; nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra {

// The working copy's metadata folder, directly under the local root; never
// part of a snapshot.
inline constexpr const char* kMetaDirName = ".kelvra";

// The size a folder's line has.
inline constexpr std::string_view kFolderSize = "-1";

// The change words: path "=" word.
inline constexpr std::string_view kChangeNew = "new";
inline constexpr std::string_view kChangeMod = "mod";
inline constexpr std::string_view kChangeDel = "del";

// path "=" size "@" stamp; size -1 for a folder.
std::string SnapshotLine(std::string_view path, int64_t size, std::string_view stamp);
// The same line appended to out.
void AppendSnapshotLine(std::string& out, std::string_view path, int64_t size, std::string_view stamp);

// path "=" word.
std::string ChangeLine(std::string_view path, std::string_view word);

// The size part of a line's value (up to its first "@"); empty when the
// value has no "@".
std::string_view SizeText(std::string_view value);

// The size of a file's size text: -1 for a folder's "-1" and for any text
// that is not a run of decimal digits.
int64_t SizeOf(std::string_view sizeText);

// Where a name comes from: the two walkers say why they leave it out in
// their own words.
enum class NameSource { LocalTree, Server };

// Strict, since names become local paths, remote commands and snapshot
// lines: why name (one part of a path) can't be recorded, or nullptr when
// it can. A "/" would reach outside its folder; NUL, CR and LF could end a
// path, split a snapshot line or add a command to the control connection;
// an "=" would cut the snapshot line's path short. A name from the server
// with any other control character (C0, DEL, a C1 code point in UTF-8) is
// refused too: shown, it could rewrite the user's terminal. A local file
// system never gives a name with "/" or NUL, so for LocalTree only the rest
// can hit.
const char* SnapshotNameFault(std::string_view name, NameSource source);

}  // namespace kelvra

// StringList: the ordered list of text lines behind every metadata file,
// with name/value access, look-up by name ignoring case, and whole-file load
// and save. A value type owned by its user; not shared between threads.
// Load and save fail with FileError naming the file and the system's reason.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "text/Files.h"

namespace kelvra {

// Gives back the storage of v (a vector, a string, or a type with swap):
// v = {} or a move from an empty value may keep it.
template <class T>
void Release(T& v) {
    T().swap(v);
}

class StringList {
public:
    StringList() = default;

    // Lines, in order. Plain vector access for add, insert, replace, delete.
    std::vector<std::string>& lines() { return lines_; }
    const std::vector<std::string>& lines() const { return lines_; }
    int Count() const { return static_cast<int>(lines_.size()); }
    const std::string& operator[](int i) const { return lines_[static_cast<size_t>(i)]; }
    std::string& operator[](int i) { return lines_[static_cast<size_t>(i)]; }
    void Add(std::string line) { lines_.push_back(std::move(line)); }
    void Clear() { lines_.clear(); }
    bool Empty() const { return lines_.empty(); }

    // Splits text into lines at CR LF, lone CR and lone LF; a last line
    // without a break counts; a byte 0 ends the text. Replaces the contents.
    void SetText(std::string_view text);
    // Every line followed by CR LF; an empty list gives "".
    std::string Text() const;

    // Replaces the contents by the lines of the file. Throws FileError when
    // the file can't be opened or read; the list is then unchanged.
    void LoadFromFile(const std::string& path);
    // Writes the file whole and atomically, through a LineWriter. Throws
    // FileError on failure, and the earlier file stays whole.
    void SaveToFile(const std::string& path) const;

    // Name: the text before the first "="; empty for a line without "=".
    static std::string_view NameOf(std::string_view line);
    // Value: the text after the first "="; empty for a line without "=".
    static std::string_view ValueOf(std::string_view line);

    // Index of the first line whose name equals name ignoring letter case;
    // lines without "=" never match; -1 when none.
    int IndexOfName(std::string_view name) const;
    // Like IndexOfName, but a line whose name is equal byte for byte is
    // preferred to the first one that is equal ignoring case.
    int IndexOfPath(std::string_view name) const;
    // Value of the line IndexOfName finds, untrimmed; empty when not found.
    std::string Value(std::string_view name) const;
    // Empty value: removes the line IndexOfName finds and adds nothing.
    // Otherwise replaces that line by name "=" value, or appends one.
    void SetValue(std::string_view name, std::string_view value);
    // Value of line index; empty for -1.
    std::string ValueFromIndex(int index) const;

private:
    std::vector<std::string> lines_;
};

// lines := the lines of text as views into it, split the way SetText splits
// (CR LF, a lone CR and a lone LF end a line, a last line without a break
// counts, a byte 0 ends the text). Linear in the text's length; nothing fails.
void SplitLines(std::string_view text, std::vector<std::string_view>& lines);

// Writes a text file line by line, each line followed by CR LF, whole and
// atomically (a Flushed TempFile) without holding its text: the lines go out
// in pieces of 64 KiB. Nothing reaches path before Commit; destroyed
// uncommitted, it leaves path untouched. Throws FileError naming path, as
// WriteFileAtomically does.
class LineWriter {
public:
    explicit LineWriter(const std::string& path);
    void Add(std::string_view line);
    void Commit();

private:
    TempFile file_;
    std::string buffer_;
};

// A text file held whole, its lines views into the text (split by
// SplitLines): StringList::LoadFromFile without a copy per line, for the
// big snapshot files. With Missing::Empty a file that doesn't exist (stat
// fails) gives no lines; one that can't be read throws FileError as
// LoadFromFile does. Or lines added one by one (Add, as a walk gives them),
// each copied into pieces of text that never move, so that no line needs a
// string of its own. Neither copied nor moved, since the views point into
// the text.
struct LineFile {
    enum class Missing { Fail, Empty };
    LineFile() = default;
    LineFile(const std::string& path, Missing missing);
    // The lines of list, moved into one text line by line (each line's
    // string is freed once copied; list is left empty), every line kept
    // exactly as it was. Nothing fails but memory.
    explicit LineFile(StringList&& list);
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    std::vector<std::string_view> lines;

    // Appends line, kept exactly as it is. Nothing fails but memory.
    void Add(std::string_view line);
    // Writes the lines to path as StringList::SaveToFile does (and fails as
    // it does).
    void SaveToFile(const std::string& path) const;

    // Appends the lines to list, a string each.
    void AppendTo(StringList& list) const;

private:
    // The text the lines are views into: the file read whole, or the pieces
    // Add filled (each reserved once, so it never moves; a deque never moves
    // the strings it holds, short ones neither).
    std::deque<std::string> text_;
};

// Fills a LineFile by fill and appends its lines to list, a string each:
// also those added before fill threw (the exception then goes on).
void AppendFilled(StringList& list, const std::function<void(LineFile&)>& fill);

}  // namespace kelvra

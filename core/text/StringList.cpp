/*
 * Cuts text into line views and keeps them in two ways: StringList copies each line into a string
 * of its own and looks up name=value pairs by linear scan, while LineFile keeps views into large
 * blocks of text that it owns. Loading reads a file's bytes and passes them through SplitLines.
 * Saving goes line by line through LineWriter, which needs a final Commit. Since it ends each line
 * with CR LF, a load and a save can change a file's line breaks.
 */
#include "text/StringList.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "text/Files.h"
#include "text/TextCase.h"

namespace kelvra {

void SplitLines(std::string_view text, std::vector<std::string_view>& lines) {
    lines.clear();
    // A byte 0 ends the text.
    if (const void* nul = std::memchr(text.data(), '\0', text.size()))
        text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
    // Reserved whole (a break is at most one line more): a list grown by
    // doubling holds up to twice the views it needs.
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n') +
                                      std::count(text.begin(), text.end(), '\r')) + 1);
    const char* p = text.data();
    const char* const end = p + text.size();
    // The next CR and the next LF at or after p; each is searched again only
    // once p has passed it, so the split stays linear for any mix of breaks.
    auto find = [end](const char* from, char c) {
        const void* hit = std::memchr(from, c, static_cast<size_t>(end - from));
        return hit ? static_cast<const char*>(hit) : end;
    };
    const char* cr = find(p, '\r');
    const char* lf = find(p, '\n');
    while (p < end) {
        // The nearer break ends the line. For "a\r\nb", cr is 1 and lf is 2: "a" is stored, p goes
        // to 2 and then past the LF to 3, and both searches then give end, so "b" is the last
        // line. Text ending in a break adds no empty line after it.
        const char* stop = cr < lf ? cr : lf;
        lines.emplace_back(p, static_cast<size_t>(stop - p));
        p = stop == end ? end : stop + 1;
        if (stop == cr && p < end && *p == '\n') ++p;  // CR LF is one break
        if (cr < p) cr = find(p, '\r');
        if (lf < p) lf = find(p, '\n');
    }
}

LineFile::LineFile(const std::string& path, Missing missing) {
    struct stat st;
    if (missing == Missing::Empty && ::stat(path.c_str(), &st) != 0) return;
    SplitLines(text_.emplace_back(ReadFileBytes(path)), lines);
}

LineFile::LineFile(StringList&& list) {
    std::vector<std::string>& from = list.lines();
    lines.reserve(from.size());
    for (std::string& line : from) {
        Add(line);
        Release(line);
    }
    // Frees the vector's own array too, which clearing would keep.
    Release(from);
}

namespace {
// Large enough to be mapped on its own (above any mmap threshold the
// programs set), so that a piece's unused end is never touched.
constexpr size_t kLineFilePiece = 1024 * 1024;
}  // namespace

void LineFile::Add(std::string_view line) {
    // Appending only within the reserved capacity keeps the piece from reallocating, which would
    // leave earlier views dangling. With 6 bytes spare, a line of 10 opens a new piece and the 6
    // stay unused; a line above 1 MiB gets a piece of its own size.
    if (text_.empty() || text_.back().capacity() - text_.back().size() < line.size())
        text_.emplace_back().reserve(std::max(kLineFilePiece, line.size()));
    std::string& piece = text_.back();
    const size_t start = piece.size();
    piece.append(line);
    lines.emplace_back(piece.data() + start, line.size());
}

void LineFile::AppendTo(StringList& list) const {
    list.lines().reserve(list.lines().size() + lines.size());
    for (const std::string_view line : lines) list.Add(std::string(line));
}

void AppendFilled(StringList& list, const std::function<void(LineFile&)>& fill) {
    LineFile lines;
    try {
        fill(lines);
    } catch (...) {
        lines.AppendTo(list);
        throw;
    }
    lines.AppendTo(list);
}

void LineFile::SaveToFile(const std::string& path) const {
    LineWriter writer(path);
    for (const std::string_view line : lines) writer.Add(line);
    writer.Commit();
}

// The new lines are built aside and moved in last, so text may point into this list's own lines,
// and running out of memory leaves the old contents.
void StringList::SetText(std::string_view text) {
    std::vector<std::string_view> views;
    SplitLines(text, views);
    std::vector<std::string> lines;
    lines.reserve(views.size());
    for (std::string_view v : views) lines.emplace_back(v);
    lines_ = std::move(lines);
}

std::string StringList::Text() const {
    size_t total = 0;
    for (const auto& line : lines_) total += line.size() + 2;
    std::string text;
    text.reserve(total);
    for (const auto& line : lines_) {
        text += line;
        text += "\r\n";
    }
    return text;
}

void StringList::LoadFromFile(const std::string& path) { SetText(ReadFileBytes(path)); }

void StringList::SaveToFile(const std::string& path) const {
    LineWriter writer(path);
    for (const auto& line : lines_) writer.Add(line);
    writer.Commit();
}

namespace {
constexpr size_t kLineWriterPiece = 64 * 1024;
}

LineWriter::LineWriter(const std::string& path) : file_(path, Durability::Flushed) {
    buffer_.reserve(kLineWriterPiece);
}

void LineWriter::Add(std::string_view line) {
    buffer_.append(line);
    buffer_.append("\r\n");
    // Tested after the append, so a line is never divided between writes and a piece may pass 64
    // KiB: 65530 bytes held plus a line of 10 and its CR LF go out as 65542.
    if (buffer_.size() >= kLineWriterPiece) {
        file_.Write(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
}

void LineWriter::Commit() {
    // The rest below 64 KiB is still in the buffer and must be written before the file is
    // committed.
    file_.Write(buffer_.data(), buffer_.size());
    buffer_.clear();
    file_.Commit();
}

std::string_view StringList::NameOf(std::string_view line) {
    const size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
}

std::string_view StringList::ValueOf(std::string_view line) {
    const size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
}

int StringList::IndexOfName(std::string_view name) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string& line = lines_[i];
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;  // a line without "=" has no name
        if (EqualIgnoringCase(std::string_view(line.data(), eq), name)) return static_cast<int>(i);
    }
    return -1;
}

int StringList::IndexOfPath(std::string_view name) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string& line = lines_[i];
        // The size test keeps the index in range, and the last test rejects a later "=": for the
        // line "a=b=c" and the name "a=b", the bytes match but the first "=" is at 1.
        if (line.size() > name.size() && line[name.size()] == '=' &&
            std::memcmp(line.data(), name.data(), name.size()) == 0 &&
            line.find('=') == name.size())
            return static_cast<int>(i);
    }
    return IndexOfName(name);
}

std::string StringList::Value(std::string_view name) const { return ValueFromIndex(IndexOfName(name)); }

// Only the first match changes, so removing it can uncover a later duplicate. A replaced line
// keeps its place but takes the new spelling: "Key=1" set with "KEY" and "2" becomes "KEY=2".
void StringList::SetValue(std::string_view name, std::string_view value) {
    const int i = IndexOfName(name);
    if (value.empty()) {
        if (i >= 0) lines_.erase(lines_.begin() + i);
        return;
    }
    std::string line;
    line.reserve(name.size() + 1 + value.size());
    line.append(name).append("=").append(value);
    if (i >= 0) lines_[static_cast<size_t>(i)] = std::move(line);
    else lines_.push_back(std::move(line));
}

std::string StringList::ValueFromIndex(int index) const {
    // -1 (not found) gives the empty text; so does any other index outside.
    if (index < 0 || index >= Count()) return std::string();
    return std::string(ValueOf(lines_[static_cast<size_t>(index)]));
}

}  // namespace kelvra

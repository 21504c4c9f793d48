// The comparison of two snapshots: old lines paired with new lines by name
// through NameIndex, the change lines sorted by name ignoring case.
#include <algorithm>
#include <cstdint>

#include "text/TextCase.h"
#include "tree/NameIndex.h"
#include "tree/Snapshot.h"
#include "tree/uListTools.h"

namespace kelvra {

namespace {

// The name and the value of a line, as StringList::NameOf and ValueOf.
std::string_view NameOfView(std::string_view line) {
    const size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
}

std::string_view ValueOfView(std::string_view line, size_t nameLength) {
    return nameLength < line.size() && line[nameLength] == '=' ? line.substr(nameLength + 1)
                                                               : std::string_view();
}

// Days since 1 March of year 0 for a civil date (any fixed origin will do).
int64_t DayNumber(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy;
}

// The day number of a stamp's date; false unless it is 8 digits, "T", 6.
bool StampDay(std::string_view stamp, int64_t& day) {
    if (stamp.size() != 15 || stamp[8] != 'T') return false;
    for (size_t i = 0; i < 15; ++i)
        if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
    auto num = [&](size_t at, size_t n) {
        int64_t v = 0;
        for (size_t i = at; i < at + n; ++i) v = v * 10 + (stamp[i] - '0');
        return v;
    };
    day = DayNumber(num(0, 4), num(4, 2), num(6, 2));
    return true;
}

// Whether the exact stamp, cut to the coarse stamp's precision, is it.
bool StampsAgree(std::string_view coarse, std::string_view exact, const DateTime& today) {
    int64_t coarseDay = 0, exactDay = 0;
    if (!StampDay(coarse, coarseDay) || !StampDay(exact, exactDay)) return false;
    if (coarse.substr(13) != "00") return false;  // not a stamp of LIST
    if (coarse.substr(9) == "000000" &&
        exactDay + 150 <= DayNumber(today.year, today.month, today.day))
        return coarse.substr(0, 8) == exact.substr(0, 8);
    return coarse.substr(0, 13) == exact.substr(0, 13);
}

}  // namespace

bool ValuesAgree(std::string_view oldValue, std::string_view newValue, const StampRule& rule) {
    if (oldValue == newValue) return true;
    if (rule.how == StampsCompared::Exactly) return false;
    const size_t oldAt = oldValue.find('@'), newAt = newValue.find('@');
    if (oldAt == std::string_view::npos || newAt == std::string_view::npos ||
        oldValue.substr(0, oldAt) != newValue.substr(0, newAt))
        return false;
    const std::string_view oldStamp = oldValue.substr(oldAt + 1), newStamp = newValue.substr(newAt + 1);
    return rule.how == StampsCompared::AtBaselinePrecision ? StampsAgree(oldStamp, newStamp, rule.today)
                                                           : StampsAgree(newStamp, oldStamp, rule.today);
}

int CompareNames(const StringList& list, int i, int j) {
    return CompareIgnoringCase(StringList::NameOf(list[i]), StringList::NameOf(list[j]));
}

void CompareFileLists(const StringList& oldList, const StringList& newList, StringList& out) {
    DiffLineViews(LineViews(oldList), LineViews(newList), out);
}

void DiffLineViews(const std::vector<std::string_view>& oldLines,
                   const std::vector<std::string_view>& newLines, StringList& out,
                   std::vector<bool>* newPaired, const StampRule& stamps,
                   std::vector<std::pair<uint32_t, uint32_t>>* agreed) {
    out.Clear();
    if (agreed) agreed->clear();
    NameIndex index(newLines, NameIndex::Nameless::AsEmptyName);

    // The changes are noted as line numbers first and written out once their
    // count is known: the change list then takes one allocation of its size.
    enum class Kind : uint8_t { Del, Mod, New };
    struct Found {
        uint32_t line;  // in oldLines for Del and Mod, in newLines for New
        Kind kind;
    };
    std::vector<Found> found;

    // Old lines from the last to the first. Snapshots of one tree mostly
    // keep their order, so the line before the last one paired is tried
    // first.
    uint32_t guess = static_cast<uint32_t>(newLines.size());
    for (size_t k = oldLines.size(); k-- > 0;) {
        const std::string_view line = oldLines[k];
        const std::string_view name = NameOfView(line);
        uint32_t match = NameIndex::kNone;
        if (guess > 0 && index.TakeIfAlone(guess - 1, name)) match = guess - 1;
        else match = index.Take(name);
        if (match == NameIndex::kNone) {
            found.push_back({static_cast<uint32_t>(k), Kind::Del});
            continue;
        }
        guess = match;
        const std::string_view other = newLines[match];
        const std::string_view oldValue = ValueOfView(line, name.size());
        const std::string_view newValue = ValueOfView(other, NameOfView(other).size());
        if (oldValue == newValue) continue;
        if (!ValuesAgree(oldValue, newValue, stamps))
            found.push_back({static_cast<uint32_t>(k), Kind::Mod});
        else if (agreed)
            agreed->emplace_back(static_cast<uint32_t>(k), match);
    }
    for (size_t j = newLines.size(); j-- > 0;)
        if (!index.Taken(static_cast<uint32_t>(j)))
            found.push_back({static_cast<uint32_t>(j), Kind::New});
    if (newPaired) {
        newPaired->assign(newLines.size(), false);
        for (size_t j = 0; j < newLines.size(); ++j)
            (*newPaired)[j] = index.Taken(static_cast<uint32_t>(j));
    }
    out.lines().reserve(found.size());
    for (const Found& f : found) {
        const std::string_view line = f.kind == Kind::New ? newLines[f.line] : oldLines[f.line];
        const std::string_view word =
            f.kind == Kind::Del ? kChangeDel : f.kind == Kind::Mod ? kChangeMod : kChangeNew;
        out.Add(ChangeLine(NameOfView(line), word));
    }
    Release(found);

    // Sorted by name ignoring case; names equal ignoring case are ordered by
    // their bytes, so that the output is the same from run to run.
    std::vector<std::string>& lines = out.lines();
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        const int c = CompareIgnoringCase(NameOfView(a), NameOfView(b));
        return c != 0 ? c < 0 : a < b;
    });
}

void DiffFileLists(StringList& oldList, StringList& newList, StringList& out) {
    std::vector<bool> paired;
    DiffLineViews(LineViews(oldList), LineViews(newList), out, &paired);
    // new keeps exactly its unpaired lines, in their order.
    std::vector<std::string>& news = newList.lines();
    size_t kept = 0;
    for (size_t j = 0; j < news.size(); ++j)
        if (!paired[j]) {
            if (kept != j) news[kept] = std::move(news[j]);
            ++kept;
        }
    news.resize(kept);
    oldList.Clear();
}

}  // namespace kelvra

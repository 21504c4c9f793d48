// libFuzzer target for the owed-refresh record a killed run leaves behind:
// any bytes as owed.local, completed (CompleteLocal) into a fixed last.local
// over a small local tree. The completion never crashes; a torn last line
// (no LF) is not read: the record gives what its whole lines give; every
// line written twice gives what the record gives; and the baseline's lines
// of paths the record doesn't name stay as they were, in their order.
// Traps on the first broken promise. The working copy lies in a folder of
// this process under /dev/shm (or /tmp), removed when the run ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "text/Files.h"
#include "text/StringList.h"
#include "text/TextCase.h"
#include "sync/OwedRefresh.h"
#include "sync/WorkingCopy.h"

namespace {

using kelvra::StringList;
using kelvra::fuzz::Check;
using kelvra::fuzz::ScratchWorkingCopy;

const std::string kBaseline =
    "/a.txt=1@20020202T120000\r\n/d=-1@20020202T120000\r\n/d/b.txt=2@20020202T120000\r\n"
    "/gone.txt=3@20020202T120000\r\n/A.TXT=4@20020202T120000\r\n";

kelvra::WorkingCopy& Copy() {
    static bool made = false;
    kelvra::WorkingCopy& wc = ScratchWorkingCopy("owed");
    if (!made) {
        made = true;
        Check(::mkdir((wc.localRoot + "d").c_str(), 0700) == 0, "mkdir d");
        kelvra::WriteFileAtomically(wc.localRoot + "a.txt", "a");
        kelvra::WriteFileAtomically(wc.localRoot + "d/b.txt", "bb");
        kelvra::WriteFileAtomically(wc.localRoot + "new.txt", "new");
    }
    return wc;
}

// last.local after completing record over the fixed baseline.
std::string Complete(std::string_view record) {
    kelvra::WorkingCopy& wc = Copy();
    kelvra::WriteFileAtomically(wc.MetaFile(kelvra::kFileLastLocal), kBaseline);
    kelvra::WriteFileAtomically(wc.MetaFile(kelvra::kFileOwedLocal), record);
    kelvra::CompleteLocal(wc);
    struct stat st;
    Check(::stat(wc.MetaFile(kelvra::kFileOwedLocal).c_str(), &st) != 0, "the record is removed");
    return kelvra::ReadFileBytes(wc.MetaFile(kelvra::kFileLastLocal));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view record(reinterpret_cast<const char*>(data), size);
    const std::string whole = Complete(record);

    // A torn last line is not read.
    const size_t lastLf = record.rfind('\n');
    const std::string_view lines = lastLf == std::string_view::npos ? std::string_view() : record.substr(0, lastLf + 1);
    if (lines.size() != record.size()) Check(Complete(lines) == whole, "a torn last line is not read");

    // Every whole line twice, one after the other: the same.
    std::string doubled;
    for (size_t start = 0; start < lines.size();) {
        const size_t end = lines.find('\n', start) + 1;
        doubled.append(lines.substr(start, end - start)).append(lines.substr(start, end - start));
        start = end;
    }
    Check(Complete(doubled) == whole, "doubled lines");

    // The baseline's lines of paths the record doesn't name (with "=", as a
    // path's line) stay, in their order.
    StringList before, after;
    before.SetText(kBaseline);
    after.SetText(whole);
    std::vector<std::string> keptBefore, keptAfter;
    auto named = [&](std::string_view line) {
        const std::string path(StringList::NameOf(line));
        for (size_t start = 0; start < lines.size();) {
            const size_t end = lines.find('\n', start);
            const std::string_view l = lines.substr(start, end - start);
            // A path's line is replaced by one named alike in any letter case.
            if (l.find('=') != std::string_view::npos && l.find('=') > 0) {
                if (kelvra::EqualIgnoringCase(l.substr(0, l.find('=')), path)) return true;
            }
            start = end + 1;
        }
        return false;
    };
    for (const std::string& l : before.lines())
        if (!named(l)) keptBefore.push_back(l);
    for (const std::string& l : after.lines())
        if (!named(l)) keptAfter.push_back(l);
    Check(keptBefore == keptAfter, "lines the record doesn't name stay");
    return 0;
}

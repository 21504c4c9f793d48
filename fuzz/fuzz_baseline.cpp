// libFuzzer target for a baseline a user edited or a crash left, against a
// pending snapshot: any bytes as last.local, compared by check-in Prepare
// with a small local tree. Prepare never crashes; its change list holds
// sorted lines "PATH=new|mod|del" with one line per path; what it takes of
// the file is what its whole lines give: every line written twice gives
// the same list, and a torn last line changes at most the path it names.
// Traps on the first broken promise. The working copy lies in a folder of
// this process under /dev/shm (or /tmp), removed when the run ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "text/Files.h"
#include "text/StringList.h"
#include "text/TextCase.h"
#include "sync/Sync.h"
#include "sync/WorkingCopy.h"
#include "tree/uListTools.h"

namespace {

using kelvra::StringList;
using kelvra::fuzz::Check;
using kelvra::fuzz::ScratchWorkingCopy;

kelvra::WorkingCopy& Copy() {
    static bool made = false;
    kelvra::WorkingCopy& wc = ScratchWorkingCopy("baseline");
    if (!made) {
        made = true;
        Check(::mkdir((wc.localRoot + "d").c_str(), 0700) == 0, "mkdir d");
        kelvra::WriteFileAtomically(wc.localRoot + "a.txt", "a");
        kelvra::WriteFileAtomically(wc.localRoot + "B.txt", "bb");
        kelvra::WriteFileAtomically(wc.localRoot + "d/c.txt", "ccc");
    }
    return wc;
}

std::vector<std::string> Changes(std::string_view baseline) {
    kelvra::WorkingCopy& wc = Copy();
    kelvra::WriteFileAtomically(wc.MetaFile(kelvra::kFileLastLocal), baseline);
    kelvra::WalkOptions oneThread;
    oneThread.localThreads = 1;
    return kelvra::CheckinPrepare(wc, nullptr, {}, oneThread).changes.lines();
}

// The lines of changes whose path is not path in any letter case.
std::vector<std::string> Without(const std::vector<std::string>& changes, std::string_view path) {
    std::vector<std::string> out;
    for (const std::string& c : changes)
        if (!kelvra::EqualIgnoringCase(StringList::NameOf(c), path)) out.push_back(c);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> whole = Changes(input);

    for (size_t i = 0; i < whole.size(); ++i) {
        const std::string_view path = StringList::NameOf(whole[i]), word = StringList::ValueOf(whole[i]);
        Check(!path.empty() && path[0] == '/', "a change names a path");
        Check(word == "new" || word == "mod" || word == "del", "a change word");
        if (i > 0) {
            const std::string_view before = StringList::NameOf(whole[i - 1]);
            const int c = kelvra::CompareIgnoringCase(before, path);
            Check(c < 0 || (c == 0 && before < path), "sorted, one line per path");
        }
    }

    // The whole lines, each ended by LF; the rest is the torn last line.
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t lf; (lf = input.find_first_of("\r\n", start)) != std::string_view::npos;) {
        lines.push_back(input.substr(start, lf - start));
        start = lf + 1;
    }
    const std::string_view torn = input.substr(start);

    std::string doubled;
    for (const std::string_view l : lines) doubled.append(l).append("\n").append(l).append("\n");
    doubled.append(torn);
    Check(Changes(doubled) == whole, "every line twice");

    if (!torn.empty()) {
        std::string kept;
        for (const std::string_view l : lines) kept.append(l).append("\n");
        const std::vector<std::string> without = Changes(kept);
        // A text without "=" is no line at all; one with it may name a path.
        const std::string_view named = StringList::NameOf(torn);
        Check(Without(whole, named) == Without(without, named), "a torn last line changes only its path");
        if (torn.find('=') == std::string_view::npos) Check(whole == without, "a torn line without \"=\"");
    }
    return 0;
}

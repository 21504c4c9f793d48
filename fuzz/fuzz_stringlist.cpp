// libFuzzer target for the string list: any bytes as the content of a
// metadata file. Checks that loading splits as promised, that saving and
// loading again give the same lines, and that the name look-ups agree with
// the lines. Traps on the first broken promise.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <algorithm>

#include "FuzzSupport.h"
#include "text/StringList.h"

namespace {

using kelvra::fuzz::Check;

std::string g_dir;

void RemoveWorkDir() {
    ::unlink((g_dir + "/last.local").c_str());
    ::rmdir(g_dir.c_str());
}

// A folder of this process for the file round trip, made once and removed
// when the run ends.
const std::string& WorkDir() {
    if (g_dir.empty()) {
        char templ[] = "/tmp/kelvra-fuzz-stringlist-XXXXXX";
        Check(mkdtemp(templ) != nullptr, "mkdtemp");
        g_dir = templ;
        std::atexit(RemoveWorkDir);
    }
    return g_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kelvra::StringList;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    StringList list;
    list.SetText(input);

    // Lines hold no break and no byte 0; joined they are the text before
    // the first byte 0 without its breaks.
    std::string_view read = input.substr(0, std::min(input.size(), input.find('\0')));
    std::string withoutBreaks;
    for (char c : read)
        if (c != '\r' && c != '\n') withoutBreaks += c;
    std::string joined;
    for (const auto& line : list.lines()) {
        Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos, "break inside a line");
        joined += line;
    }
    Check(joined == withoutBreaks, "lines are the text without its breaks");

    // Saving writes CR LF after every line; loading that gives the lines back.
    const std::string text = list.Text();
    Check(list.Empty() == text.empty(), "empty list, empty text");
    StringList again;
    again.SetText(text);
    Check(again.lines() == list.lines(), "SetText(Text()) round trip");

    // The same through a file, for one input in 128 (a save syncs the disk,
    // which would slow every run down to the disk's pace).
    if (size % 128 == 0) {
        const std::string path = WorkDir() + "/last.local";
        list.SaveToFile(path);
        StringList loaded;
        loaded.LoadFromFile(path);
        Check(loaded.lines() == list.lines(), "file round trip");
    }

    // Look-ups: a line found by its name has that name; the exact name wins.
    const int count = std::min(list.Count(), 64);
    for (int i = 0; i < count; ++i) {
        const std::string& line = list[i];
        if (line.find('=') == std::string::npos) continue;
        const std::string_view name = StringList::NameOf(line);
        const int byName = list.IndexOfName(name);
        Check(byName >= 0 && byName <= i, "IndexOfName finds a line at or before");
        Check(list.Value(name) == StringList::ValueOf(list[byName]), "Value of the line found");
        const int byPath = list.IndexOfPath(name);
        Check(byPath >= 0 && StringList::NameOf(list[byPath]) == name, "IndexOfPath finds the exact name");
    }
    if (count > 0 && list[0].find('=') != std::string::npos) {
        StringList changed = list;
        const std::string name(StringList::NameOf(list[0]));
        changed.SetValue(name, "");
        Check(changed.Count() == list.Count() - 1, "SetValue with an empty value removes one line");
        changed.SetValue(name, "v");
        Check(changed.Value(name) == "v" || changed.IndexOfName(name) != changed.Count() - 1,
              "SetValue then Value");
    }
    return 0;
}

// What the fuzz targets share: the check that traps on a broken promise,
// and a scratch working copy in a folder of this process (under /dev/shm,
// else /tmp) that is removed when the run ends. One thread per target.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sync/WorkingCopy.h"

namespace kelvra::fuzz {

inline void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        __builtin_trap();
    }
}

// A working copy with an empty metadata folder, made on the first call and
// the same one after it; named so that a leftover names its target.
inline WorkingCopy& ScratchWorkingCopy(const std::string& target) {
    static WorkingCopy wc;
    static std::string root;
    if (root.empty()) {
        std::string shm = "/dev/shm/kelvra-fuzz-" + target + "-XXXXXX";
        std::string tmp = "/tmp/kelvra-fuzz-" + target + "-XXXXXX";
        const char* made = mkdtemp(shm.data());
        if (!made) made = mkdtemp(tmp.data());
        Check(made != nullptr, "mkdtemp");
        root = made;
        std::atexit([] { std::system(("rm -rf '" + root + "'").c_str()); });
        wc.localRoot = root + "/";
        wc.metaDir = wc.localRoot + ".kelvra/";
        Check(::mkdir(wc.metaDir.c_str(), 0700) == 0, "mkdir .kelvra");
    }
    return wc;
}

}  // namespace kelvra::fuzz

/*
 * Provides scratch folders, file helpers and child processes tied to the test that forked them.
 * TempDir creates its folder in the constructor and clears it in the destructor, where errors go
 * to an error_code instead of being thrown. The read and write helpers throw when a file can't be
 * opened, so a test stops there.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace fs = std::filesystem;

namespace kelvra::test {

TempDir::TempDir(Where where) {
    const char* base = std::getenv("TMPDIR");
    std::error_code ec;
    if (where == Where::InMemory && ::access("/dev/shm", W_OK | X_OK) == 0 && fs::is_directory("/dev/shm", ec))
        base = "/dev/shm";
    // mkdtemp replaces the six X's in place, so templ then holds the real path. An empty TMPDIR
    // counts as unset.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kelvra-test-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only folders that a test left behind removable again.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // Must happen before the increment, which opens this folder to descend. Links are skipped
        // because permissions() would follow them and change the target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << bytes;
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

bool Exists(const std::string& path) {
    std::error_code ec;
    // Doesn't follow links, so a dangling symlink counts as existing.
    return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> ListTree(const std::string& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        out.push_back(e.is_directory() ? rel + "/" : rel);
    }
    // Directory order is unspecified; sorting is by byte, so "a.txt" comes before "a/".
    std::sort(out.begin(), out.end());
    return out;
}

pid_t ForkTestProcess(bool ownGroup) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (ownGroup) setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // pid reveals that.
        if (getppid() != parent) _exit(1);
    }
    return pid;
}

}  // namespace kelvra::test

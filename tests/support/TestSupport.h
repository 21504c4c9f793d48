// Small helpers every test uses: a temporary folder removed with its
// contents, whole-file read and write, and a check of an exception's text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/types.h>

namespace kelvra::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
// InMemory: under /dev/shm where it is a folder this user may write (a
// tmpfs: flushes to disk cost nothing), else as above; for tests that run
// many applies, each flushing its records.
class TempDir {
public:
    enum class Where { Default, InMemory };
    explicit TempDir(Where where = Where::Default);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The folder's path, without a closing "/".
    const std::string& path() const { return path_; }
    // path() + "/" + relative.
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
// Creates the missing folders above path, then writes bytes.
void WriteFile(const std::string& path, const std::string& bytes);
void MakeDirs(const std::string& path);
bool Exists(const std::string& path);
// Every file and folder below root, as sorted "relative/path" texts, folders
// with a closing "/".
std::vector<std::string> ListTree(const std::string& root);

// fork() for a server or helper process a test starts: in the child (0
// returned) it never outlives the test (SIGTERM when the test ends, and
// gone at once when the test ended already) and, with ownGroup, leads a
// process group of its own, so that ending the group ends what it started.
// Throws when the fork fails.
pid_t ForkTestProcess(bool ownGroup);

}  // namespace kelvra::test

// Runs statement and checks that it throws an exception derived from
// exception_type whose what() equals message.
#define EXPECT_THROW_MSG(statement, exception_type, message)                      \
    do {                                                                          \
        try {                                                                     \
            statement;                                                            \
            ADD_FAILURE() << "expected " #exception_type " \"" << (message)       \
                          << "\", nothing was thrown";                            \
        } catch (const exception_type& e_) {                                      \
            EXPECT_EQ(std::string(message), std::string(e_.what()));              \
        } catch (const std::exception& e_) {                                      \
            ADD_FAILURE() << "expected " #exception_type ", got: " << e_.what();  \
        }                                                                         \
    } while (0)

/*
 * Forks a child that runs the program with its standard streams tied to files in a temporary
 * directory. Files instead of pipes mean that a child with much output can't block on a full pipe
 * while the parent sits in waitpid. The parent reads the files back after the child has ended.
 */
#include "CliRunner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "TestSupport.h"

namespace kelvra::test {

CliRun RunKelvraCli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& stdinText, const std::string& cwd) {
    TempDir io;
    WriteFile(io / "in", stdinText);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open((io / "in").c_str(), O_RDONLY);
        int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const char* v : {"KELVRA_USER", "KELVRA_PASSWORD", "SSH_AUTH_SOCK"}) unsetenv(v);
        // Comes after the unsetenv calls, so env can hand one of those three variables back.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(KELVRA_CLI_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KELVRA_CLI_BINARY, argv.data());
        _exit(127);
    }
    CliRun run;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1.
    run.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(io / "out");
    run.err = ReadFile(io / "err");
    return run;
}

}  // namespace kelvra::test

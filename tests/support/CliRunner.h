// Runs the built kelvra-cli as a user would, with no terminal anywhere: its
// environment is the test's without the KELVRA_ login variables and
// SSH_AUTH_SOCK, plus env; stdin is the text given, stdout and stderr are
// files read back. Throws nothing; a run that can't start exits 125-127.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelvra::test {

struct CliRun {
    int rc = -1;
    std::string out, err;
};

CliRun RunKelvraCli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                    const std::string& stdinText = "", const std::string& cwd = "");

}  // namespace kelvra::test

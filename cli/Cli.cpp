#include "cli/Cli.h"

#include <iostream>
#include <set>

#include "text/Errors.h"
#include "text/TextCase.h"

namespace kelvra {

std::string gCliProgramPath;

std::string CliArgs::Get(const std::string& name, const std::string& fallback) const {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return fallback;
    return it->second.back();
}

const std::vector<std::string>& CliArgs::All(const std::string& name) const {
    static const std::vector<std::string> none;
    auto it = options.find(name);
    return it == options.end() ? none : it->second;
}

void PrintWalkIssues(CliStreams& io, const WalkIssues& issues, const std::string& rootShownAs) {
    for (const WalkIssue& issue : issues) {
        const std::string& path = issue.path == "/" && !rootShownAs.empty() ? rootShownAs : issue.path;
        io.err << "kelvra-cli: warning: " << PrintableText(path) << ": " << PrintableText(issue.reason)
               << "\n";
    }
    io.err.flush();
}

namespace {

using CmdFn = int (*)(const CliArgs&, CliStreams&);

struct Command {
    const char* name;
    CmdFn run;
    int minPositional;
    int maxPositional;
    std::set<std::string> valueOptions;  // options that take a value
    std::set<std::string> flagOptions;   // options without a value
    const char* usage;
};

const std::set<std::string> kLogin = {"user"};
const std::set<std::string> kLoginFlags = {"password-stdin", "trace"};

std::set<std::string> Join(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"init", CmdInit, 1, 1, {"host", "port", "dir", "mask"}, {"no-shortcut"},
         "init LOCALROOT --host HOST [--port P] [--dir FTPDIR] [--mask MASKS] [--no-shortcut]"},
        {"status", CmdStatus, 1, 1, kLogin, kLoginFlags,
         "status LOCALROOT [--user NAME] [--password-stdin] [--trace]"},
        {"checkout", CmdCheckout, 1, 1, Join({"skip"}, kLogin),
         Join({"dry-run", "allow-mass-delete", "overwrite"}, kLoginFlags),
         "checkout LOCALROOT [--dry-run] [--skip PATH]... [--allow-mass-delete] [--overwrite] [--user NAME] "
         "[--password-stdin] [--trace]"},
        {"checkin", CmdCheckin, 1, 1, Join({"skip"}, kLogin),
         Join({"dry-run", "allow-mass-delete", "overwrite"}, kLoginFlags),
         "checkin LOCALROOT [--dry-run] [--skip PATH]... [--allow-mass-delete] [--overwrite] [--user NAME] "
         "[--password-stdin] [--trace]"},
        {"snapshot", CmdSnapshot, 1, 1, {"mask"}, {}, "snapshot DIR [--mask MASKS]"},
        {"remote-snapshot", CmdRemoteSnapshot, 1, 1, kLogin, kLoginFlags,
         "remote-snapshot LOCALROOT [--user NAME] [--password-stdin] [--trace]"},
        {"diff", CmdDiff, 2, 2, {}, {}, "diff OLDFILE NEWFILE"},
        {"match", CmdMatch, 2, 2, {}, {}, "match PATH MASKS"},
        {"mode", CmdMode, 1, 1, {}, {}, "mode PATH"},
    };
    return commands;
}

void PrintUsage(std::ostream& os) {
    os << "usage: kelvra-cli COMMAND [ARGS]\n";
    for (const Command& c : Commands()) os << "  kelvra-cli " << c.usage << "\n";
    os << "\n"
          "Working-copy commands (stdout carries only these texts):\n"
          "  init      one line, \"Working copy created: LOCALROOT/\". --port \"\" leaves\n"
          "            FTPPort out of ftp.ini; --no-shortcut writes no Kelvra.lnk/.desktop.\n"
          "  status    \"Local changes (checkin):\", then the check-in change list or\n"
          "            \"Nothing has been modified!\"; \"Remote changes (checkout):\", then\n"
          "            the check-out change list or \"Nothing has been changed!\".\n"
          "            Nothing is applied.\n"
          "  checkout, checkin\n"
          "            the change list (or the \"Nothing ...\" line), then, unless\n"
          "            --dry-run, every log line of the apply. An empty change list\n"
          "            applies nothing. --skip PATH leaves that entry unchecked; a PATH\n"
          "            that names no entry is a usage error. Without --allow-mass-delete\n"
          "            an apply whose checked \"del\" entries are more than half of a\n"
          "            baseline of 10 or more entries is refused. An entry changed on\n"
          "            both sides is shown as \"conflict: PATH (changed on both sides)\"\n"
          "            on stderr and left pending, unless --overwrite. An entry that\n"
          "            fails is logged as \"   failed: REASON\" and the apply goes on;\n"
          "            the exit code is then 1. SIGINT or SIGTERM stops an apply after\n"
          "            saving what it completed.\n"
          "  remote-snapshot  the remote snapshot lines.\n"
          "Login: --user NAME or KELVRA_USER; the password from --password-stdin, else\n"
          "KELVRA_PASSWORD, else asked on the terminal. checkin --dry-run needs no login.\n"
          "stderr: warnings, --trace (\"> command\", \"< reply\", PASS ****), a progress\n"
          "line per transfer on a terminal, and errors as \"kelvra-cli: MESSAGE\".\n"
          "Exit codes: 0 success, 1 failure, 2 usage error.\n";
}

// Options may stand anywhere after the command; "--" ends them, and
// "--name=value" is the same as "--name value".
CliArgs Parse(const Command& cmd, const std::vector<std::string>& args) {
    CliArgs parsed;
    bool optionsEnded = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || a.size() < 3 || a.compare(0, 2, "--") != 0) {
            if (a == "--" && !optionsEnded) {
                optionsEnded = true;
                continue;
            }
            parsed.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        std::string value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (cmd.valueOptions.count(name)) {
            if (!hasValue) {
                if (i + 1 >= args.size()) throw UsageError("option --" + name + " needs a value");
                value = args[++i];
            }
            parsed.options[name].push_back(value);
        } else if (cmd.flagOptions.count(name)) {
            if (hasValue) throw UsageError("option --" + name + " takes no value");
            parsed.options[name];
        } else {
            throw UsageError("unknown option --" + name + " for " + cmd.name);
        }
    }
    int n = static_cast<int>(parsed.positional.size());
    if (n < cmd.minPositional || n > cmd.maxPositional)
        throw UsageError(std::string("usage: kelvra-cli ") + cmd.usage);
    return parsed;
}

}  // namespace

int RunCli(const std::vector<std::string>& args, CliStreams& io) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintUsage(args.empty() ? io.err : io.out);
        return args.empty() ? 2 : 0;
    }
    const Command* cmd = nullptr;
    for (const Command& c : Commands())
        if (args[0] == c.name) cmd = &c;
    if (!cmd) {
        io.err << "kelvra-cli: unknown command \"" << args[0] << "\"\n";
        PrintUsage(io.err);
        return 2;
    }
    try {
        CliArgs parsed = Parse(*cmd, args);
        int rc = cmd->run(parsed, io);
        io.out.flush();
        return rc;
    } catch (const UsageError& e) {
        io.out.flush();
        io.err << "kelvra-cli: " << PrintableText(e.what()) << "\n";
        return 2;
    } catch (const std::exception& e) {
        io.out.flush();
        // A server's reply text is outside input: keep it to one clean line.
        io.err << "kelvra-cli: " << PrintableText(ShownMessage(e)) << "\n";
        return 1;
    }
}

}  // namespace kelvra

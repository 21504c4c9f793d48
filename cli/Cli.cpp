/*
 * Turns a command line into one command's run and an exit code. RunCli moves options typed before
 * the command behind it, looks the command up in the table of Commands(), answers help and version
 * requests itself, lets Parse check the rest against that command's row, and then calls the row's
 * function. Bad input travels as UsageError and ends as code 2, while other exceptions end as 1 or
 * 3. The same table drives parsing, usage and help, so a new command or option is declared there.
 * The helpers above the table give commands one form for warnings and errors on stderr, and find
 * the working copy a folder belongs to.
 */
#include "cli/Cli.h"

#include <sys/stat.h>
#include <libssh/libssh.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string_view>

#ifdef KELVRA_WITH_OPENSSL
#include <openssl/crypto.h>
#endif

#include "cli/CliSession.h"
#include "sync/WorkingCopy.h"
#include "text/Errors.h"
#include "text/Settings.h"
#include "text/StrSearch.h"
#include "text/TextCase.h"

namespace kelvra {

// Filled by main before RunCli: the target of /proc/self/exe, or argv[0] when that link can't be
// read.
std::string gCliProgramPath;

// The last value given wins: "--user a --user b" yields "b". The fallback is for an option that
// wasn't typed or that has no values, as a flag has none. An empty value that was typed, as in
// --port "", is returned as "" and doesn't fall back, so a caller can tell "left empty" from "left
// out".
std::string CliArgs::Get(const std::string& name, const std::string& fallback) const {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return fallback;
    return it->second.back();
}

// Every value in the order typed, for options that may be repeated such as --skip. An option that
// wasn't given yields a static empty list, so that the returned reference stays valid; otherwise
// it refers into this object and must not outlive it.
const std::vector<std::string>& CliArgs::All(const std::string& name) const {
    static const std::vector<std::string> none;
    auto it = options.find(name);
    return it == options.end() ? none : it->second;
}

// Looks at stderr alone, because colour is used for warnings and errors and never for the
// command's own output. NO_COLOR counts only when it holds something; a TERM that is unset, empty
// or "dumb" turns colour off.
bool UseColour(const CliStreams& io) {
    const char* noColour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return io.errIsTerminal && (noColour == nullptr || *noColour == '\0') && term != nullptr &&
           *term != '\0' && std::string_view(term) != "dumb";
}

// Only the text goes through PrintableText; the colour sequences are added around it afterwards,
// so they reach the terminal as they are.
void PrintWarning(CliStreams& io, const std::string& text) {
    const bool colour = UseColour(io);
    io.err << "kelvra-cli: " << (colour ? "\033[33mwarning\033[0m" : "warning") << ": "
           << PrintableText(text) << "\n";
    io.err.flush();
}

void PrintError(CliStreams& io, const std::string& message) {
    const bool colour = UseColour(io);
    io.err << "kelvra-cli: " << (colour ? "\033[31m" : "") << PrintableText(message)
           << (colour ? "\033[0m" : "") << "\n";
}

// The path "/" stands for the folder the walk began in, which tells a user little, so rootShownAs
// takes its place when the caller gives one. Paths below it are shown unchanged.
void PrintWalkIssues(CliStreams& io, const WalkIssues& issues, const std::string& rootShownAs) {
    for (const WalkIssue& issue : issues) {
        const std::string& path = issue.path == "/" && !rootShownAs.empty() ? rootShownAs : issue.path;
        PrintWarning(io, path + ": " + issue.reason);
    }
}

void WarnOfMasks(CliStreams& io, const std::string& maskList) {
    for (const MaskWarning& w : SuspiciousMasks(maskList))
        PrintWarning(io, "mask \"" + w.mask + "\" " + w.reason);
}

// An empty root means the current folder. A root that is given must exist and be a folder, but it
// may lie inside a working copy: the one opened is what FindWorkingCopy returns, which can be a
// folder above root. Each refusal is a KelvraError whose text says what to do next.
WorkingCopy OpenWorkingCopy(const std::string& root) {
    const std::string shown = root.empty() ? "The current folder" : root;
    // Strict: a folder that isn't there names no working copy, not even the
    // one above it (a typo must not pick the enclosing one).
    if (!root.empty()) {
        // stat and not lstat, so a symbolic link to a folder passes the check below.
        struct stat st {};
        if (stat(root.c_str(), &st) != 0)
            throw KelvraError(root + " is not a working copy (" + SystemReason(errno) +
                              "); create one with kelvra-cli init");
        if (!S_ISDIR(st.st_mode))
            throw KelvraError(root + " is not a folder; name a working copy's folder or one inside it");
    }
    const std::string found = FindWorkingCopy(root);
    if (found.empty())
        throw KelvraError(shown + " is not in a working copy (no " + kMetaDirName + "/" + kFileFtpIni +
                          " in it or a folder above it); create one with kelvra-cli init");
    return WorkingCopy::Open(found);
}

WorkingCopyLock LockWorkingCopy(const WorkingCopy& wc) { return WorkingCopyLock::Take(wc, "kelvra-cli"); }

namespace {

using CmdFn = int (*)(const CliArgs&, CliStreams&);

// One row of the command table. Option names stand without their dashes, and the positional limits
// don't count the command name itself. The texts are plain pointers that the row doesn't own, so
// they must point to literals or to strings that live as long as the table.
struct Command {
    const char* name;
    // Returns the exit code of a run that came to its end; a failure may be thrown instead, and
    // RunCli turns it into a code.
    CmdFn run;
    int minPositional;
    int maxPositional;
    std::set<std::string> valueOptions;  // options that take a value
    std::set<std::string> flagOptions;   // options without a value
    const char* usage;
    const char* summary;  // the command's line in the list of commands
    const char* help;     // what "help COMMAND" adds below the usage line
};

// Shared by the commands that log in. kLoginHelp describes these options and the flags below by
// hand, so the three have to be changed together.
const std::set<std::string> kLogin = {"user", "parallel"};
const std::set<std::string> kLoginFlags = {"password-stdin", "trace"};

// The first set is taken by value and returned enlarged, so the shared sets stay untouched; a name
// in both appears once.
std::set<std::string> Join(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

const char* const kLoginHelp =
    "Login: --user NAME or KELVRA_USER; the password from --password-stdin, else\n"
    "KELVRA_PASSWORD, else asked on the terminal. --trace shows the FTP dialogue\n"
    "on stderr (\"> command\", \"< reply\", \"* note\" such as a login again after\n"
    "a lost connection, the password as PASS ****).\n"
    "--parallel N works over N sessions at once for this run (1 to 16), in place\n"
    "of Connections of ftp.ini; a session the server refuses is done without.\n";

// Appended to the help of both checkout and checkin, so an option described here must be in both
// rows of the table.
const char* const kApplyHelp =
    "The change list (or the \"Nothing ...\" line) on stdout, then, unless\n"
    "--dry-run, every log line of the apply, and one summary line on stderr.\n"
    "An empty change list applies nothing.\n"
    "  --dry-run            show the change list, apply nothing\n"
    "  --skip PATH          leave that entry unchecked; a PATH that names no entry\n"
    "                       is a usage error\n"
    "  --allow-mass-delete  apply even when the checked \"del\" entries are more\n"
    "                       than half of a baseline of 10 or more entries\n"
    "  --overwrite          apply entries changed on both sides too, replacing the\n"
    "                       other side's file\n"
    "  -q, --quiet          leave out the change list and the log lines; warnings,\n"
    "                       errors and the summary stay\n"
    "An entry changed on both sides since the last transfer is shown as\n"
    "\"conflict: PATH (changed on both sides)\" on stderr and left pending; a file\n"
    "where the other side has a folder (or the other way round) shows what to do\n"
    "in the parentheses instead. An entry\n"
    "that fails is logged as \"   failed: REASON\" and the apply goes on; the exit\n"
    "code is then 1. SIGINT or SIGTERM stops an apply after saving what it\n"
    "completed (the entries under way counted \"stopped\"); the next run goes on\n"
    "from there. The program then ends by the signal (a shell shows 130 or 143);\n"
    "a signal ignored when it started stays ignored. A standard output closed by\n"
    "its reader (| head) stops it the same way, with exit code 141.\n"
    "Over several sessions (--parallel N, Connections) entries whose paths don't\n"
    "depend on each other run at once; the log keeps the order of one session,\n"
    "and the progress line shows the running transfers together.\n";

// The table is built on the first call and then stays for the rest of the program, so pointers to
// its rows and texts remain valid. The help strings are declared before the rows because the rows
// keep their c_str() pointers: they must be complete by then and must not be changed later.
const std::vector<Command>& Commands() {
    static const std::string checkoutHelp =
        std::string("Brings the server's changes down: downloads new and modified files,\n"
                    "creates new folders, removes files deleted on the server.\n") +
        kApplyHelp + kLoginHelp;
    static const std::string checkinHelp =
        std::string("Sends the local changes up: uploads new and modified files, creates new\n"
                    "folders, removes files deleted locally. --dry-run needs no login.\n") +
        kApplyHelp + kLoginHelp;
    static const std::string statusHelp =
        std::string("Where FTPDir is empty or relative, first \"Remote folder: FOLDER\", the\n"
                    "server's folder it resolved to after the login. Then\n"
                    "\"Local changes (checkin):\", then the check-in change list or \"Nothing\n"
                    "has been modified!\"; \"Remote changes (checkout):\", then the check-out\n"
                    "change list or \"Nothing has been changed!\". Nothing is applied.\n"
                    "  --exit-code  exit 1 when either side has changes, 0 when neither has (as\n"
                    "               git diff --exit-code); a failure then exits 3\n") +
        kLoginHelp;
    static const std::string remoteHelp =
        std::string("The snapshot lines of the working copy's remote folder.\n") + kLoginHelp;
    // The list of keys is made from kSettingKeys, so a setting added there shows up in the help
    // without an edit here.
    static const std::string configHelp = [] {
        std::string text =
            "Without LOCALROOT the working copy is the one the current folder lies\n"
            "in; the first argument is taken for LOCALROOT when it names a folder,\n"
            "holds a \"/\" or is followed by both KEY and VALUE.\n"
            "Without KEY: every setting as KEY=VALUE with where its value comes from,\n"
            "(file) or (default); a line of another key is shown as (kept, unused).\n"
            "KEY alone: its value. KEY VALUE: sets it (an empty VALUE removes the line);\n"
            "the other lines of the file stay as they are. A value the key can't take\n"
            "is refused (exit 2) with what it takes; --unset of a key that is neither\n"
            "a setting nor a line of the file fails (exit 1).\n"
            "  --unset KEY  remove the key's lines, so that its default applies\n"
            "The keys:\n";
        for (const SettingKey& key : kSettingKeys) {
            std::string name = key.name;
            // Pads to 16 columns, but leaves at least one space behind a longer name: 8 characters
            // become 16, while 18 become 19. Without the maximum, resize would cut the long name.
            name.resize(std::max<size_t>(16, name.size() + 1), ' ');
            text += "  " + name + key.meaning + "\n";
        }
        return text;
    }();
    // The order of the rows is the order shown by the usage text. An option name must not take a
    // value in one row and stand as a flag in another, since CommandFirst has to step over options
    // before it knows the command.
    static const std::vector<Command> commands = {
        {"init", CmdInit, 1, 1,
         {"host", "port", "dir", "mask", "tls-fingerprint", "timeout", "connections", "key-file",
          "host-key-fingerprint"},
         {"no-shortcut", "force", "passive", "tls", "dot-files", "sftp"},
         "init LOCALROOT --host HOST [--port P] [--dir FTPDIR] [--mask MASKS] [--no-shortcut] "
         "[--force] [--passive] [--tls] [--tls-fingerprint SHA256:HEX] [--timeout SECONDS] "
         "[--connections N] [--dot-files] [--sftp] [--key-file FILE] "
         "[--host-key-fingerprint SHA256:BASE64]",
         "create a working copy",
         "Writes LOCALROOT/.kelvra/ftp.ini (the folder is created when missing) and\n"
         "prints \"Working copy created: LOCALROOT/\".\n"
         "  --host HOST    the server's host name or address\n"
         "  --port P       the server's port (21); --port \"\" leaves FTPPort out\n"
         "  --dir FTPDIR   the server's folder of the local root: absolute (/htdocs),\n"
         "                 or relative to the folder the login starts in (blog);\n"
         "                 left out, the login folder itself\n"
         "  --mask MASKS   exclusion masks, separated by \";\"\n"
         "  --no-shortcut  write no Kelvra.lnk and Kelvra.desktop launcher\n"
         "  --force        replace the settings of an existing working copy (its\n"
         "                 baselines stay), or make one inside another; without it\n"
         "                 init refuses, naming the settings it would replace or\n"
         "                 the working copy LOCALROOT lies in\n"
         "Each of these writes its key only when given, after the four above:\n"
         "  --passive      Passive=1: passive data connections (EPSV, else PASV)\n"
         "  --tls          TLS=1: explicit FTPS (AUTH TLS) for the login and the data\n"
         "  --tls-fingerprint SHA256:HEX\n"
         "                 TLSFingerprint: accept exactly this server certificate\n"
         "                 (a self-signed one) instead of the system's trust store\n"
         "  --timeout SECONDS\n"
         "                 Timeout: the limit of every wait for the server (120)\n"
         "  --connections N\n"
         "                 Connections: sessions to work over at once, 1 to 16 (1)\n"
         "  --dot-files    DotFiles=1: local names that begin with \".\" (.htaccess)\n"
         "                 are checked in like any other; .kelvra and temporary\n"
         "                 files stay out\n"
         "  --sftp         Protocol=SFTP: SFTP over SSH (the port 22 unless --port;\n"
         "                 --dir empty: the login folder; not with --passive or\n"
         "                 --tls); the host key must be in ~/.ssh/known_hosts or\n"
         "                 pinned; files move unchanged (no ASCII mode)\n"
         "  --key-file FILE\n"
         "                 KeyFile: log in with this private key (else ssh-agent,\n"
         "                 then the password)\n"
         "  --host-key-fingerprint SHA256:BASE64\n"
         "                 HostKeyFingerprint: accept exactly this host key\n"
         "Every key of ftp.ini: kelvra-cli help config.\n"},
        {"status", CmdStatus, 0, 1, kLogin, Join({"exit-code"}, kLoginFlags),
         "status [LOCALROOT] [--exit-code] [--user NAME] [--password-stdin] [--trace] [--parallel N]",
         "both Prepare steps, both change lists", statusHelp.c_str()},
        {"checkout", CmdCheckout, 0, 1, Join({"skip"}, kLogin),
         Join({"dry-run", "allow-mass-delete", "quiet", "overwrite"}, kLoginFlags),
         "checkout [LOCALROOT] [--dry-run] [--skip PATH]... [--allow-mass-delete] [--overwrite] [--quiet] "
         "[--user NAME] [--password-stdin] [--trace] [--parallel N]",
         "bring the server's changes down", checkoutHelp.c_str()},
        {"checkin", CmdCheckin, 0, 1, Join({"skip"}, kLogin),
         Join({"dry-run", "allow-mass-delete", "quiet", "overwrite"}, kLoginFlags),
         "checkin [LOCALROOT] [--dry-run] [--skip PATH]... [--allow-mass-delete] [--overwrite] [--quiet] "
         "[--user NAME] [--password-stdin] [--trace] [--parallel N]",
         "send the local changes up", checkinHelp.c_str()},
        {"config", CmdConfig, 0, 3, {"unset"}, {},
         "config [LOCALROOT] [KEY [VALUE]] [--unset KEY]",
         "show or change the settings of ftp.ini", configHelp.c_str()},
        {"snapshot", CmdSnapshot, 1, 1, {"mask"}, {"dot-files"}, "snapshot DIR [--mask MASKS] [--dot-files]",
         "the local snapshot",
         "The snapshot lines of the folder DIR, masked paths and names that begin\n"
         "with \".\" left out; with --dot-files (as DotFiles=1) only .kelvra and\n"
         "temporary files are.\n"},
        {"remote-snapshot", CmdRemoteSnapshot, 0, 1, kLogin, kLoginFlags,
         "remote-snapshot [LOCALROOT] [--user NAME] [--password-stdin] [--trace] [--parallel N]",
         "the remote snapshot", remoteHelp.c_str()},
        {"diff", CmdDiff, 2, 2, {}, {}, "diff OLDFILE NEWFILE",
         "the change list of two snapshot files",
         "The change lines (PATH=new, PATH=mod, PATH=del) from one snapshot file to\n"
         "another, sorted by path.\n"},
        {"match", CmdMatch, 2, 2, {}, {}, "match PATH MASKS",
         "\"true\" or \"false\": does the mask list exclude PATH?",
         "\"true\" when a mask of the \";\"-separated list MASKS matches the relative\n"
         "PATH (\"/docs/a.txt\"), else \"false\".\n"},
        {"mode", CmdMode, 1, 1, {}, {}, "mode PATH", "\"ASCII\" or \"BINARY\"",
         "The transfer type that the file name PATH selects: \"ASCII\" or \"BINARY\".\n"},
    };
    return commands;
}

// Null when no row has exactly this name. "help" isn't in the table either; RunCli handles it
// before it looks here.
const Command* FindCommand(const std::string& name) {
    for (const Command& c : Commands())
        if (name == c.name) return &c;
    return nullptr;
}

// The caller picks the stream: stdout when the usage was asked for, stderr when it answers a
// mistake, so that a script reading stdout never gets it by accident.
void PrintUsage(std::ostream& os) {
    os << "usage: kelvra-cli COMMAND [ARGS]\n";
    for (const Command& c : Commands()) os << "  kelvra-cli " << c.usage << "\n";
    os << "\nCommands:\n";
    for (const Command& c : Commands()) {
        std::string name = c.name;
        // resize would also cut a name longer than 17 characters. The longest now,
        // "remote-snapshot", has 15 and keeps two spaces before its summary.
        name.resize(17, ' ');
        os << "  " << name << c.summary << "\n";
    }
    os << "\n"
          "kelvra-cli help COMMAND (or COMMAND --help) shows one command's help;\n"
          "kelvra-cli --version shows the versions.\n"
          "stdout carries the system's own texts; warnings, the summary, --trace,\n"
          "progress (on a terminal) and errors (\"kelvra-cli: MESSAGE\") go to stderr.\n"
          "Options may stand before the command too; \"--\" ends them, and an\n"
          "argument after it that begins with \"-\" is no option.\n"
          "LOCALROOT may be left out but for init: the working copy is then found\n"
          "from the current folder upward, and a folder inside one names it.\n"
          "Exit codes: 0 success, 1 failure, 2 usage error (status --exit-code: 1\n"
          "changes, 3 failure); 130 after SIGINT and 143 after SIGTERM (the program\n"
          "ends by the signal), 141 when standard output was closed.\n";
}

void PrintCommandHelp(std::ostream& os, const Command& cmd) {
    os << "usage: kelvra-cli " << cmd.usage << "\n\n" << cmd.help;
}

// The library versions are asked for at run time, so they describe what is loaded. The OpenSSL
// line appears only in a build that has it.
void PrintVersion(std::ostream& os) {
    UVersionInfo icu;
    u_getVersion(icu);
    char icuText[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(icu, icuText);
    os << "kelvra-cli " << KELVRA_VERSION << "\n"
       << "ICU " << icuText << "\n";
#ifdef KELVRA_WITH_OPENSSL
    os << OpenSSL_version(OPENSSL_VERSION) << "\n";
#endif
    // The version loaded, which may be newer than the one built against.
    os << "libssh " << ssh_version(0) << "\n";
}

void PrintHelpHelp(std::ostream& os) {
    os << "usage: kelvra-cli help [COMMAND]\n\n"
          "Without COMMAND: every command with its usage. With it: that command's\n"
          "help, the same as kelvra-cli COMMAND --help.\n";
}

// A help option before "--" asks for the command's help, whatever else the
// line holds.
bool AsksForHelp(const std::vector<std::string>& args) {
    // Starts behind the command name. The scan doesn't know which options take values, so
    // "checkout --skip -h" shows the help too.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") return false;
        if (args[i] == "--help" || args[i] == "-h") return true;
    }
    return false;
}

// An argument that begins with "-" is an option, except "-" alone (a path
// such as stdin) and a negative number (a value, such as config's).
bool LooksLikeOption(const std::string& a) {
    // "-q" and "--" count as options, "-" and "-5" don't; callers therefore test for "--"
    // themselves. The cast is needed because isdigit is undefined for negative values, which a
    // plain char can have for the bytes of a non-ASCII name.
    return a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1]));
}

// The long name of an option as typed up to its "=" ("--dry-run" gives
// "dry-run", "-q" "quiet"); "" for a form no command has.
std::string OptionName(const std::string& typed) {
    // The caller has already cut off "=" and what follows. "-q" is the one short form known here;
    // another, such as "-x", gives "" and is then reported as unknown.
    if (typed == "-q") return "quiet";
    if (typed.size() > 2 && typed.compare(0, 2, "--") == 0) return typed.substr(2);
    return "";
}

// "checkout" gives "; see 'kelvra-cli checkout --help'"; an empty command gives the hint for the
// general help, for errors found before a command is known.
std::string SeeHelp(const std::string& command) {
    return "; see 'kelvra-cli " + (command.empty() ? "" : command + " ") + "--help'";
}

// Options may stand anywhere after the command (RunCli moves the ones typed
// before it behind it); "--" ends them, and "--name=value" is the same as
// "--name value". A bad option is named as the user typed it.
CliArgs Parse(const Command& cmd, const std::vector<std::string>& args) {
    CliArgs parsed;
    bool optionsEnded = false;
    // args[0] is the command itself, which the caller has already looked up.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Once "--" was seen, everything is positional, even a second "--".
        if (optionsEnded || !LooksLikeOption(a)) {
            parsed.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        // The first "=" splits, so "--mask=a=b" has the value "a=b". Without one, eq is npos and
        // substr returns the whole word.
        const size_t eq = a.find('=');
        const std::string typed = a.substr(0, eq);
        const std::string name = OptionName(typed);
        const bool hasValue = eq != std::string::npos;
        if (!name.empty() && cmd.valueOptions.count(name)) {
            std::string value;
            if (hasValue) {
                value = a.substr(eq + 1);
            } else {
                if (i + 1 >= args.size())
                    throw UsageError("option " + typed + " needs a value" + SeeHelp(cmd.name));
                // The next word is taken as the value whatever it looks like, even an empty one or
                // one with a leading dash: "--skip --dry-run" skips a path named "--dry-run".
                // Advancing i keeps that word from being read again as an argument.
                value = args[++i];
            }
            // Appended rather than assigned, so repeated options keep all their values for All().
            parsed.options[name].push_back(value);
        } else if (!name.empty() && cmd.flagOptions.count(name)) {
            if (hasValue) throw UsageError("option " + typed + " takes no value" + SeeHelp(cmd.name));
            // Naming the key is enough: it creates an entry with no values, which marks the flag
            // as given.
            parsed.options[name];
        } else {
            throw UsageError("unknown option " + typed + " for " + cmd.name + SeeHelp(cmd.name));
        }
    }
    // Checked last, so a bad option is reported before a wrong number of arguments. "match /a.txt"
    // has one where two are needed and gets the usage line.
    int n = static_cast<int>(parsed.positional.size());
    if (n < cmd.minPositional || n > cmd.maxPositional)
        throw UsageError(std::string("usage: kelvra-cli ") + cmd.usage);
    return parsed;
}

// Whether some command has the option name, with a value or without.
bool AnyCommandHas(const std::string& name, bool withValue) {
    for (const Command& c : Commands())
        if ((withValue ? c.valueOptions : c.flagOptions).count(name)) return true;
    return false;
}

// The arguments with the options typed before the command moved behind it
// ("kelvra-cli -q checkout WC" is "kelvra-cli checkout WC -q"). Which of
// them take a value is known without the command: no option takes one in
// one command and none in another. UsageError when no command follows.
std::vector<std::string> CommandFirst(const std::vector<std::string>& args) {
    size_t i = 0;
    std::string unknown;  // the first option no command has, as typed
    // Steps over the leading options. For "--parallel 4 -q checkout WC", i goes from 0 to 2, as
    // --parallel takes the next word, then to 3, where "checkout" stops the loop. The result is
    // "checkout --parallel 4 -q WC".
    while (i < args.size() && args[i] != "--" && LooksLikeOption(args[i])) {
        const std::string& a = args[i];
        const std::string name = OptionName(a.substr(0, a.find('=')));
        // Only remembered, not thrown: when a command does follow, Parse meets the option again
        // and can name the command in its message.
        if (unknown.empty() && !AnyCommandHas(name, true) && !AnyCommandHas(name, false))
            unknown = a.substr(0, a.find('='));
        const bool takesValue = a.find('=') == std::string::npos && AnyCommandHas(name, true);
        // A value option at the very end moves i one past args.size(), which is why the test below
        // uses >= and the message loop uses min.
        i += takesValue ? 2 : 1;
    }
    // Also taken when the first word is "--"; RunCli then reports that as an unknown command.
    if (i == 0) return args;
    if (i >= args.size() || args[i] == "--") {
        // An unknown option is the likelier mistake, so it is named in preference to the missing
        // command.
        if (!unknown.empty()) throw UsageError("unknown option " + unknown + SeeHelp(""));
        std::string typed;
        for (size_t k = 0; k < std::min(i, args.size()); ++k) typed += (k ? " " : "") + args[k];
        throw UsageError("no command after " + typed + SeeHelp(""));
    }
    // The command goes first, then the options that stood before it, then the rest. The + 1 leaves
    // out the command's old place, and both groups keep their order, so that the last value of a
    // repeated option still wins.
    std::vector<std::string> moved = {args[i]};
    moved.insert(moved.end(), args.begin(), args.begin() + static_cast<long>(i));
    moved.insert(moved.end(), args.begin() + static_cast<long>(i) + 1, args.end());
    return moved;
}

}  // namespace

// Runs one command line, given without the program name, and returns the exit code. Exceptions
// derived from std::exception that the command throws are reported here and don't reach the
// caller.
int RunCli(const std::vector<std::string>& typedArgs, CliStreams& io) {
    // Comes before anything else because StopSignal() is read again after the command, where it
    // must speak of this run alone.
    ClearStop();
    if (typedArgs.empty()) {
        PrintUsage(io.err);
        return 2;
    }
    std::vector<std::string> args;
    // These four would look to CommandFirst like options with no command behind them and be
    // refused as unknown, so they bypass it.
    const bool answersAlone = typedArgs[0] == "--version" || typedArgs[0] == "-V" ||
                              typedArgs[0] == "--help" || typedArgs[0] == "-h";
    try {
        args = answersAlone ? typedArgs : CommandFirst(typedArgs);
    } catch (const UsageError& e) {
        PrintError(io, e.what());
        return 2;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        PrintVersion(io.out);
        return 0;
    }
    // "--help status" and "help status" take the same path: the word after the first names the
    // command.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        if (args.size() == 1) {
            PrintUsage(io.out);
            return 0;
        }
        if (args[1] == "help" && args.size() == 2) {
            PrintHelpHelp(io.out);
            return 0;
        }
        const Command* cmd = FindCommand(args[1]);
        // A known command followed by further words gets only the usage line, since there is no
        // unknown name to report.
        if (!cmd || args.size() > 2) {
            if (!cmd) PrintError(io, "unknown command \"" + args[1] + "\"");
            io.err << "usage: kelvra-cli help [COMMAND]\n";
            return 2;
        }
        PrintCommandHelp(io.out, *cmd);
        return 0;
    }
    const Command* cmd = FindCommand(args[0]);
    if (!cmd) {
        PrintError(io, "unknown command \"" + args[0] + "\"");
        PrintUsage(io.err);
        return 2;
    }
    // Asked before Parse, so help is shown even when the line has a bad option or lacks an
    // argument.
    if (AsksForHelp(args)) {
        PrintCommandHelp(io.out, *cmd);
        return 0;
    }
    // status --exit-code answers 1 for changes: a failure must not read so.
    int failure = 1;
    try {
        CliArgs parsed = Parse(*cmd, args);
        // Set once Parse has succeeded and before the command runs, so a failure inside the
        // command already gives 3. Usage errors keep their own code 2.
        if (parsed.Has("exit-code")) failure = 3;
        int rc = cmd->run(parsed, io);
        // Text still in the buffer may fail only when it is written, so the flush has to come
        // before OutputClosed is asked.
        io.out.flush();
        // No SIGPIPE ends the program: a reader that went away before all
        // was written (| head) is said and gives the status it would have.
        if (StopSignal() == 0 && OutputClosed(io)) {
            PrintError(io, "standard output was closed before all of it was written");
            // StopSignal() is read afresh here, after OutputClosed was called; the 141 promised in
            // the help is 128 plus 13, the number of SIGPIPE. After SIGINT or SIGTERM this branch
            // is passed over and the command's code is returned, and main then ends the program by
            // that signal.
            return 128 + StopSignal();
        }
        return rc;
    } catch (const UsageError& e) {
        // stdout is flushed first so that on a shared terminal the command's output stands before
        // the error. This handler comes ahead of the general one because the first that matches is
        // used, and commands can throw UsageError too, not just Parse.
        io.out.flush();
        PrintError(io, e.what());
        return 2;
    } catch (const std::exception& e) {
        io.out.flush();
        // A server's reply text is outside input: keep it to one clean line.
        PrintError(io, ShownMessage(e));
        // 3 for a run with --exit-code, otherwise 1.
        return failure;
    }
}

}  // namespace kelvra

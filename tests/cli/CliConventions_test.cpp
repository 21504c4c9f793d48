// kelvra-cli as a terminal user expects it, run in-process over string
// streams: --version, help, the help of each command, colours, init over an
// existing working copy, and config with the bytes of ftp.ini after each step.
#include <libssh/libssh.h>

#include <gtest/gtest.h>
#include <unicode/uversion.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "text/Settings.h"
#include "TestSupport.h"
#include "cli/Cli.h"

namespace kelvra {
namespace {

using test::Exists;
using test::MakeDirs;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct CliRun {
    int rc = -1;
    std::string out, err;
};

CliRun Cli(const std::vector<std::string>& args, bool errIsTerminal = false) {
    std::ostringstream out, err;
    std::istringstream in;
    CliStreams io{out, err, in, errIsTerminal, false};
    CliRun r;
    r.rc = RunCli(args, io);
    r.out = out.str();
    r.err = err.str();
    return r;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

const std::vector<std::string> kCommands = {"init",     "status", "checkout", "checkin",
                                            "config",   "snapshot", "remote-snapshot",
                                            "diff",     "match",  "mode"};

TEST(CliConventions, VersionNamesTheProjectAndItsLibraries) {
    for (const char* flag : {"--version", "-V"}) {
        CliRun r = Cli({flag});
        EXPECT_EQ(r.rc, 0) << flag;
        EXPECT_EQ(r.err, "") << flag;
        std::vector<std::string> lines = Lines(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0], std::string("kelvra-cli ") + KELVRA_PROJECT_VERSION);
        EXPECT_EQ(lines[1], std::string("ICU ") + U_ICU_VERSION);
        // Qt is not linked by the CLI; OpenSSL only when it is; libssh, the
        // SFTP backend's, always and last, as the library loaded names it.
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines.back(), std::string("libssh ") + ssh_version(0)) << r.out;
        for (size_t i = 2; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("OpenSSL ", 0), 0u) << lines[i];
    }
}

TEST(CliConventions, HelpListsEveryCommandOnStdout) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"help"}, {"--help"}, {"-h"}}) {
        CliRun r = Cli(args);
        EXPECT_EQ(r.rc, 0) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        EXPECT_EQ(r.out.rfind("usage: kelvra-cli COMMAND [ARGS]\n", 0), 0u) << r.out;
        for (const std::string& c : kCommands)
            EXPECT_NE(r.out.find("\n  kelvra-cli " + c + " "), std::string::npos) << c;
    }
    // Without any argument it is a usage error, the list on stderr.
    CliRun none = Cli({});
    EXPECT_EQ(none.rc, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err.rfind("usage: kelvra-cli COMMAND [ARGS]\n", 0), 0u);
}

// "help COMMAND", "COMMAND --help" and "-h" give the same text, on stdout
// with exit 0, also beside arguments that would be a usage error.
TEST(CliConventions, EveryCommandHasItsHelp) {
    for (const std::string& c : kCommands) {
        CliRun help = Cli({"help", c});
        EXPECT_EQ(help.rc, 0) << c;
        EXPECT_EQ(help.err, "") << c;
        EXPECT_EQ(help.out.rfind("usage: kelvra-cli " + c + " ", 0), 0u) << help.out;
        EXPECT_GT(Lines(help.out).size(), 2u) << c << ": no text below the usage line";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{c, "--help"}, {c, "-h"}, {c, "a", "b", "c", "d", "--help"},
              {c, "--no-such-option", "-h"}}) {
            CliRun r = Cli(args);
            EXPECT_EQ(r.rc, 0) << c;
            EXPECT_EQ(r.out, help.out) << c;
            EXPECT_EQ(r.err, "") << c;
        }
    }
    // config's help names every key the table knows.
    const std::string configHelp = Cli({"help", "config"}).out;
    for (const SettingKey& key : kSettingKeys)
        EXPECT_NE(configHelp.find(std::string("\n  ") + key.name + " "), std::string::npos) << key.name;

    // After "--" a "-h" is an argument like any other.
    CliRun match = Cli({"match", "--", "-h", "-*"});
    EXPECT_EQ(match.rc, 0);
    EXPECT_EQ(match.out, "true\n");

    // help has its own help.
    CliRun helpHelp = Cli({"help", "help"});
    EXPECT_EQ(helpHelp.rc, 0) << helpHelp.err;
    EXPECT_EQ(helpHelp.out.rfind("usage: kelvra-cli help [COMMAND]\n", 0), 0u) << helpHelp.out;

    CliRun unknown = Cli({"help", "nope"});
    EXPECT_EQ(unknown.rc, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "kelvra-cli: unknown command \"nope\"\nusage: kelvra-cli help [COMMAND]\n");
}

// Colours only on a terminal that has them (TERM set and not "dumb"), and
// not while NO_COLOR is set to anything.
TEST(CliConventions, ColoursOnlyOnATerminalWithoutNoColor) {
    TempDir tmp;
    WriteFile(tmp / "a=b.txt", "");
    const char* term = std::getenv("TERM");
    const std::string savedTerm = term ? term : "";
    struct Case {
        const char* text;
        bool terminal;
        const char* noColor;  // nullptr: unset
        const char* term;     // nullptr: unset
        bool colours;
    } cases[] = {
        {"terminal", true, nullptr, "xterm", true},
        {"terminal, NO_COLOR=1", true, "1", "xterm", false},
        {"terminal, NO_COLOR empty", true, "", "xterm", true},
        {"terminal, TERM=dumb", true, nullptr, "dumb", false},
        {"terminal, TERM unset", true, nullptr, nullptr, false},
        {"no terminal", false, nullptr, "xterm", false},
    };
    for (const Case& c : cases) {
        if (c.noColor)
            setenv("NO_COLOR", c.noColor, 1);
        else
            unsetenv("NO_COLOR");
        if (c.term)
            setenv("TERM", c.term, 1);
        else
            unsetenv("TERM");
        CliRun warn = Cli({"snapshot", tmp.path()}, c.terminal);
        CliRun fail = Cli({"diff", tmp / "none", tmp / "none"}, c.terminal);
        unsetenv("NO_COLOR");
        if (term)
            setenv("TERM", savedTerm.c_str(), 1);
        else
            unsetenv("TERM");
        EXPECT_EQ(warn.rc, 0) << c.text;
        EXPECT_EQ(fail.rc, 1) << c.text;
        EXPECT_EQ(warn.err.rfind(c.colours ? "kelvra-cli: \033[33mwarning\033[0m: /a=b.txt: "
                                           : "kelvra-cli: warning: /a=b.txt: ",
                                 0),
                  0u)
            << c.text << ": " << warn.err;
        EXPECT_EQ(fail.err.rfind(c.colours ? "kelvra-cli: \033[31m" + tmp / "none: "
                                           : "kelvra-cli: " + tmp / "none: ",
                                 0),
                  0u)
            << c.text << ": " << fail.err;
        EXPECT_EQ(fail.err.ends_with("\033[0m\n"), c.colours) << c.text;
    }
}

// A bad option is named as the user typed it, short or long, before or
// after the command, with the way to the command's help.
TEST(CliConventions, BadOptionsAreNamedAsTyped) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"checkout", "wc", "--bogus"},
         "unknown option --bogus for checkout; see 'kelvra-cli checkout --help'"},
        {{"checkout", "wc", "--bogus=1"},
         "unknown option --bogus for checkout; see 'kelvra-cli checkout --help'"},
        {{"checkout", "wc", "-n"}, "unknown option -n for checkout; see 'kelvra-cli checkout --help'"},
        {{"checkin", "-v", "wc"}, "unknown option -v for checkin; see 'kelvra-cli checkin --help'"},
        {{"status", "wc", "-q"}, "unknown option -q for status; see 'kelvra-cli status --help'"},
        {{"status", "wc", "-"}, "usage: kelvra-cli status [LOCALROOT] [--exit-code] [--user NAME] "
                                "[--password-stdin] [--trace] [--parallel N]"},
        {{"snapshot", "/tmp", "--mask"},
         "option --mask needs a value; see 'kelvra-cli snapshot --help'"},
        {{"init", "x", "--host", "h", "--force=yes"},
         "option --force takes no value; see 'kelvra-cli init --help'"},
        {{"-x", "checkout", "wc"}, "unknown option -x for checkout; see 'kelvra-cli checkout --help'"},
        {{"--dry-run", "status", "wc"},
         "unknown option --dry-run for status; see 'kelvra-cli status --help'"},
        {{"-v"}, "unknown option -v; see 'kelvra-cli --help'"},
        {{"--user", "me"}, "no command after --user me; see 'kelvra-cli --help'"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        CliRun r = Cli(c.args);
        EXPECT_EQ(r.rc, 2) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, "kelvra-cli: " + c.err + "\n") << what;
    }
}

// Options typed before the command are read without knowing it: an option
// takes a value (shown as "--name VALUE" in the usage lines) in every
// command that has it, or in none.
TEST(CliConventions, AnOptionTakesAValueEverywhereOrNowhere) {
    const std::regex option(R"((--[a-z][a-z-]*)( [A-Z])?)");
    std::map<std::string, std::set<bool>> takesValue;
    for (const std::string& line : Lines(Cli({"help"}).out)) {
        if (line.rfind("  kelvra-cli ", 0) != 0) continue;
        for (std::sregex_iterator m(line.begin(), line.end(), option), end; m != end; ++m)
            takesValue[(*m)[1]].insert((*m)[2].matched);
    }
    EXPECT_GT(takesValue.size(), 10u);
    for (const auto& [name, forms] : takesValue) EXPECT_EQ(forms.size(), 1u) << name;
}

// Options may come before the command, values and all: the same run as
// with the options behind it.
TEST(CliConventions, OptionsMayComeBeforeTheCommand) {
    TempDir tmp;
    const std::string root = tmp / "site";
    ASSERT_EQ(Cli({"init", root, "--host", "h", "--no-shortcut"}).rc, 0);
    WriteFile(root + "/a.txt", "a");
    WriteFile(root + "/b.bak", "b");
    struct Case {
        std::vector<std::string> before, behind;
        const char* out;
    } cases[] = {
        {{"--dry-run", "checkin", root}, {"checkin", root, "--dry-run"}, "/a.txt=new\n/b.bak=new\n"},
        {{"-q", "--dry-run", "checkin", root}, {"checkin", root, "-q", "--dry-run"}, ""},
        {{"--mask", "*.bak", "snapshot", root}, {"snapshot", root, "--mask", "*.bak"}, nullptr},
        {{"--mask=*.bak", "snapshot", root}, {"snapshot", root, "--mask=*.bak"}, nullptr},
    };
    for (const Case& c : cases) {
        CliRun before = Cli(c.before), behind = Cli(c.behind);
        EXPECT_EQ(before.rc, 0) << c.before[0] << ": " << before.err;
        EXPECT_EQ(before.out, behind.out) << c.before[0];
        EXPECT_EQ(before.err, behind.err) << c.before[0];
        if (c.out) {
            EXPECT_EQ(before.out, c.out) << c.before[0];
        }
    }
    EXPECT_EQ(Cli({"--mask", "*.bak", "snapshot", root}).out.find("b.bak"), std::string::npos);
}

TEST(CliInit, AWorkingCopyIsReplacedOnlyWithForce) {
    TempDir tmp;
    const std::string root = tmp / "site";
    const std::string ini = root + "/.kelvra/ftp.ini";
    CliRun first = Cli({"init", root, "--host", "h", "--dir", "/htdocs", "--mask", "*.bak", "--no-shortcut"});
    ASSERT_EQ(first.rc, 0) << first.err;
    const std::string written = ReadFile(ini);
    WriteFile(root + "/.kelvra/last.local", "/a=1@20040115T134502\r\n");

    CliRun refused = Cli({"init", root, "--host", "h", "--port", "2121", "--no-shortcut"});
    EXPECT_EQ(refused.rc, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "kelvra-cli: " + root +
                               " is a working copy already; init would replace \"FTPPort=21\", "
                               "\"FTPDir=/htdocs\", \"ExMask=*.bak\" (pass --force to do so)\n");
    EXPECT_EQ(ReadFile(ini), written);

    CliRun same = Cli({"init", root + "/", "--host", "h", "--dir", "/htdocs", "--mask", "*.bak"});
    EXPECT_EQ(same.rc, 1);
    EXPECT_EQ(same.err, "kelvra-cli: " + root +
                            "/ is a working copy already, with these settings; pass --force to "
                            "create it again\n");
    EXPECT_FALSE(Exists(root + "/.kelvra/Kelvra.desktop"));

    CliRun forced = Cli({"init", root, "--host", "h", "--port", "2121", "--no-shortcut", "--force"});
    EXPECT_EQ(forced.rc, 0) << forced.err;
    EXPECT_EQ(forced.out, "Working copy created: " + root + "/\n");
    EXPECT_EQ(ReadFile(ini), "FTPHost=h\r\nFTPPort=2121\r\n");
    EXPECT_EQ(ReadFile(root + "/.kelvra/last.local"), "/a=1@20040115T134502\r\n");  // baselines stay
}

// One working copy, one step after another: what config prints and what
// ftp.ini holds after it.
TEST(CliConfig, ShowSetAndUnset) {
    TempDir tmp;
    const std::string root = tmp.path();
    const std::string ini = root + "/.kelvra/ftp.ini";
    MakeDirs(root + "/.kelvra");
    const std::string start =
        "FTPHost=h\r\nftpport=abc\r\nFoo=bar\r\nFTPHost=second\r\nKeepAlive=0x10\r\nfoo=baz\r\n";
    WriteFile(ini, start);

    // Keys of the table beyond these five are left out of the comparison,
    // so that a key added to the table keeps this test as it is.
    std::set<std::string> others;
    for (const SettingKey& k : kSettingKeys) others.insert(k.name);
    for (const char* k : {"FTPHost", "FTPPort", "FTPDir", "ExMask", "KeepAlive"}) others.erase(k);
    auto shown = [&](const std::string& out) {
        std::string kept;
        for (const std::string& l : Lines(out))
            if (!others.count(l.substr(0, l.find('=')))) kept += l + "\n";
        return kept;
    };

    struct Step {
        std::vector<std::string> args;
        int rc;
        std::string out;  // for a show: after shown()
        std::string err;
        std::string ini;  // "" for unchanged from the step before
    } steps[] = {
        {{"config", root}, 0,
         "FTPHost=h  (file)\n"
         "FTPPort=21  (default; the file's \"abc\" is not used)\n"
         "FTPDir=  (default)\n"
         "ExMask=  (default)\n"
         "KeepAlive=16  (file)\n"
         "Foo=bar  (kept, unused)\n"
         "FTPHost=second  (kept, unused)\n"
         "foo=baz  (kept, unused)\n",
         "", ""},
        {{"config", root, "ftpport"}, 0, "21\n", "", ""},
        {{"config", root, "Foo"}, 0, "bar\n", "", ""},
        {{"config", root, "FTPPort", "2121"}, 0, "", "",
         "FTPHost=h\r\nFTPPort=2121\r\nFoo=bar\r\nFTPHost=second\r\nKeepAlive=0x10\r\nfoo=baz\r\n"},
        {{"config", root, "exmask", "*.bak;*/cache"}, 0, "", "",
         "FTPHost=h\r\nFTPPort=2121\r\nFoo=bar\r\nFTPHost=second\r\nKeepAlive=0x10\r\nfoo=baz\r\n"
         "ExMask=*.bak;*/cache\r\n"},
        {{"config", root, "KeepAlive", "1 000"}, 2, "",
         "kelvra-cli: \"1 000\" is not a value KeepAlive can take: a number of milliseconds "
         "(0 to 2147483647; 0: none)\n",
         ""},
        {{"config", root, "FTPDir", "/x\r\nFTPHost=elsewhere"}, 2, "",
         "kelvra-cli: a value of ftp.ini can't hold a line break\n", ""},
        {{"config", root, "Fooo", "x"}, 2, "",
         "kelvra-cli: \"Fooo\" is no setting of this version (kelvra-cli config LOCALROOT lists them)\n", ""},
        {{"config", root, "KeepAlive", ""}, 0, "", "",
         "FTPHost=h\r\nFTPPort=2121\r\nFoo=bar\r\nFTPHost=second\r\nfoo=baz\r\nExMask=*.bak;*/cache\r\n"},
        // The host has no default the engine could work with.
        {{"config", root, "--unset", "ftphost"}, 2, "",
         "kelvra-cli: FTPHost can't be unset: it has no default; set it to a host name or address "
         "(not empty)\n",
         ""},
        // Every line of the key goes, also of a key this version doesn't know.
        {{"config", root, "--unset", "Foo"}, 0, "", "",
         "FTPHost=h\r\nFTPPort=2121\r\nFTPHost=second\r\nExMask=*.bak;*/cache\r\n"},
        {{"config", root, "--unset", "FTPDir"}, 0, "", "", ""},
        {{"config", root, "--unset", "Foo"}, 1, "",
         "kelvra-cli: \"Foo\" is no setting of this version and ftp.ini has no line of it "
         "(kelvra-cli config LOCALROOT lists them)\n",
         ""},
        {{"config", root, "FTPDir", "x", "--unset", "FTPDir"}, 2, "",
         "kelvra-cli: --unset KEY takes no KEY or VALUE besides\n", ""},
        {{"config", root}, 0,
         "FTPHost=h  (file)\n"
         "FTPPort=2121  (file)\n"
         "FTPDir=  (default)\n"
         "ExMask=*.bak;*/cache  (file)\n"
         "KeepAlive=20000  (default)\n"
         "FTPHost=second  (kept, unused)\n",
         "", ""},
    };
    std::string expected = start;
    for (const Step& s : steps) {
        std::string what;
        for (const std::string& a : s.args) what += (a == root ? "ROOT" : a) + " ";
        CliRun r = Cli(s.args);
        EXPECT_EQ(r.rc, s.rc) << what << r.err;
        EXPECT_EQ(s.args.size() == 2 ? shown(r.out) : r.out, s.out) << what;
        EXPECT_EQ(r.err, s.err) << what;
        if (!s.ini.empty()) expected = s.ini;
        EXPECT_EQ(ReadFile(ini), expected) << what;
    }
}

// What the engine does without a usable value, as config shows it: the
// host has no default, and a pinned certificate that can't be read is
// refused rather than replaced by the trust store.
TEST(CliConfig, ShowsWhatTheEngineCantWorkWith) {
    TempDir tmp;
    MakeDirs(tmp / ".kelvra");
    WriteFile(tmp / ".kelvra/ftp.ini", "TLSFingerprint=SHA256:AB\r\nPassive=yes\r\n");
    CliRun r = Cli({"config", tmp.path()});
    EXPECT_EQ(r.rc, 0) << r.err;
    std::set<std::string> lines;
    for (const std::string& l : Lines(r.out)) lines.insert(l);
    for (const char* want :
         {"FTPHost=  (missing, needed to connect)",
          "TLSFingerprint=SHA256:AB  (file; not SHA256: followed by 64 hexadecimal digits: "
          "connecting is refused)",
          "Passive=0  (default; the file's \"yes\" is not used)"})
        EXPECT_TRUE(lines.count(want)) << want << "\n" << r.out;
}

// config sets only what the engine takes as written (a value it would
// replace by the default or refuse is refused, naming what the key takes),
// and warns of the masks of an ExMask as init does.
TEST(CliConfig, SetsOnlyWhatTheEngineTakes) {
    const std::string fp = "SHA256:" + std::string(64, 'A');
    struct Case {
        std::string key, value;
        int rc;
        std::string err;
        std::string line;  // the line added to "FTPHost=h"; "" for none
    } cases[] = {
        {"FTPPort", "99999", 2, "\"99999\" is not a value FTPPort can take: a port number (1 to 65535)", ""},
        {"FTPPort", "0", 2, "\"0\" is not a value FTPPort can take: a port number (1 to 65535)", ""},
        {"FTPPort", "65535", 0, "", "FTPPort=65535"},
        {"Passive", "yes", 2, "\"yes\" is not a value Passive can take: 0 or 1", ""},
        {"Passive", "1", 0, "", "Passive=1"},
        {"TLS", "2", 2, "\"2\" is not a value TLS can take: 0 or 1", ""},
        {"FTPHost", "", 2, "\"\" is not a value FTPHost can take: a host name or address (not empty)", ""},
        {"Timeout", "0", 2, "\"0\" is not a value Timeout can take: a number of seconds (1 or more)", ""},
        {"Connections", "17", 2,
         "\"17\" is not a value Connections can take: a number of sessions (1 to 16)", ""},
        {"Retries", "101", 2, "\"101\" is not a value Retries can take: a number of logins again (0 to 100)", ""},
        {"Retries", "0", 0, "", "Retries=0"},
        {"TLSFingerprint", "SHA256:AB", 2,
         "\"SHA256:AB\" is not a value TLSFingerprint can take: SHA256: followed by 64 hexadecimal digits", ""},
        {"TLSFingerprint", fp, 0, "", "TLSFingerprint=" + fp},
        {"KeepAlive", "-1", 2,
         "\"-1\" is not a value KeepAlive can take: a number of milliseconds (0 to 2147483647; 0: none)", ""},
        {"KeepAlive", "0", 0, "", "KeepAlive=0"},
        {"ExMask", "*.a,*.b", 0,
         "warning: mask \"*.a,*.b\" holds a \",\": masks are separated by \";\"", "ExMask=*.a,*.b"},
        {"ExMask", "*.bak;img", 0,
         "warning: mask \"img\" never matches, since every path begins with \"/\": use \"*/img\" "
         "(in any folder) or \"/img\" (at the top only)",
         "ExMask=*.bak;img"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const std::string ini = tmp / ".kelvra/ftp.ini";
        MakeDirs(tmp / ".kelvra");
        WriteFile(ini, "FTPHost=h\r\n");
        CliRun r = Cli({"config", tmp.path(), c.key, c.value});
        const std::string what = c.key + " " + c.value;
        EXPECT_EQ(r.rc, c.rc) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, c.err.empty() ? "" : "kelvra-cli: " + c.err + "\n") << what;
        EXPECT_EQ(ReadFile(ini), "FTPHost=h\r\n" + (c.line.empty() ? "" : c.line + "\r\n")) << what;
    }
}

}  // namespace
}  // namespace kelvra

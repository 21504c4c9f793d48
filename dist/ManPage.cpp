// Writes the manual page kelvra-cli(1) from its template at build time. The
// template's lines "@COMMANDS@", "@OPTIONS@" and "@SETTINGS@" become what
// kelvra-cli's own tables say: each command's usage and help as "help
// COMMAND" prints them, every option of the usage lines with the commands
// that take it, and every key of kSettingKeys as "config" lists it. So the
// page can't tell of an option or a key the program doesn't have, nor leave
// one out. "@VERSION@" becomes the version given.
//   kelvra-man-page TEMPLATE OUTPUT VERSION
// Exits 1 with a message when a file can't be read or written.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "text/Settings.h"

namespace {

using kelvra::CliStreams;

std::string Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    std::istringstream in;
    CliStreams io{out, err, in};
    if (kelvra::RunCli(args, io) != 0) {
        std::cerr << "kelvra-man-page: kelvra-cli";
        for (const std::string& a : args) std::cerr << " " << a;
        std::cerr << " failed: " << err.str();
        std::exit(1);
    }
    return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Text as roff shows it as it stands: backslashes and hyphens escaped, and a
// line that would begin with a control character guarded.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    return out;
}

std::string Guard(const std::string& line) {
    return !line.empty() && (line[0] == '.' || line[0] == '\'') ? "\\&" + line : line;
}

// A usage or an option term: option names and command words bold, the
// placeholders (LOCALROOT, SHA256:HEX, N) italic, brackets roman; the blanks
// inside brackets don't break.
std::string Term(const std::string& text) {
    static const std::regex word("[A-Za-z0-9:_-]+");
    std::string out;
    int depth = 0;
    size_t last = 0;
    auto plain = [&](const std::string& s) {
        for (char c : s) {
            if (c == '[') ++depth;
            if (c == ']') --depth;
            out += c == ' ' && depth > 0 ? std::string("\\ ") : Escape(std::string(1, c));
        }
    };
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
        plain(text.substr(last, it->position() - last));
        const std::string w = it->str();
        const bool placeholder = w[0] != '-' && std::none_of(w.begin(), w.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); });
        out += (placeholder ? "\\fI" : "\\fB\\%") + Escape(w) + "\\fR";
        last = it->position() + it->length();
    }
    plain(text.substr(last));
    return out;
}

// Prose: escaped, the options in it bold.
std::string Prose(const std::string& text) {
    static const std::regex option("(^|[ (\"])(--?[a-z][a-z-]*)");
    std::string out;
    size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        out += Escape(text.substr(last, m.position(2) - last)) + "\\fB\\%" + Escape(m.str(2)) + "\\fR";
        last = m.position(2) + m.length(2);
    }
    return out + Escape(text.substr(last));
}

// One block of a help text: a paragraph of prose, or an entry of a list
// ("  TERM  what it does", the text maybe on the lines below, indented).
struct Block {
    bool entry = false;
    std::string term;
    std::string text;
};

std::vector<Block> Blocks(const std::string& help) {
    std::vector<Block> blocks;
    for (const std::string& line : Lines(help)) {
        if (line.empty()) continue;
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) continue;
        const std::string rest = line.substr(indent);
        if (indent == 2) {
            Block b{true, rest, ""};
            const size_t gap = rest.find("  ");
            if (gap != std::string::npos) {
                b.term = rest.substr(0, gap);
                b.text = rest.substr(rest.find_first_not_of(' ', gap));
            }
            blocks.push_back(b);
        } else if (indent > 2 && !blocks.empty() && blocks.back().entry) {
            blocks.back().text += (blocks.back().text.empty() ? "" : " ") + rest;
        } else if (indent == 0 && !blocks.empty() && !blocks.back().entry) {
            blocks.back().text += "\n" + rest;
        } else {
            blocks.push_back({false, "", rest});
        }
    }
    return blocks;
}

void WriteBlocks(std::ostream& os, const std::vector<Block>& blocks) {
    bool first = true;
    for (const Block& b : blocks) {
        if (b.entry) {
            os << ".TP\n" << Guard(Term(b.term)) << "\n" << Guard(Prose(b.text)) << "\n";
        } else {
            if (!first) os << ".PP\n";
            for (const std::string& line : Lines(b.text)) os << Guard(Prose(line)) << "\n";
        }
        first = false;
    }
}

struct Command {
    std::string name;
    std::string usage;  // without "kelvra-cli "
    std::string help;   // below the usage line
};

std::vector<Command> ReadCommands() {
    std::vector<Command> commands;
    bool listing = false;
    for (const std::string& line : Lines(Run({"help"}))) {
        if (line == "Commands:") {
            listing = true;
        } else if (listing && line.rfind("  ", 0) == 0) {
            Command c;
            c.name = line.substr(2, line.find(' ', 2) - 2);
            const std::string help = Run({"help", c.name});
            const std::string prefix = "usage: kelvra-cli ";
            const size_t end = help.find('\n');
            if (help.rfind(prefix, 0) != 0 || end == std::string::npos) {
                std::cerr << "kelvra-man-page: \"kelvra-cli help " << c.name << "\" has no usage line\n";
                std::exit(1);
            }
            c.usage = help.substr(prefix.size(), end - prefix.size());
            c.help = help.substr(end + 1);
            commands.push_back(c);
        } else if (listing) {
            break;
        }
    }
    return commands;
}

void WriteCommands(std::ostream& os, const std::vector<Command>& commands) {
    for (const Command& c : commands) {
        os << ".SS " << Escape(c.name) << "\n.ad l\n" << Term("kelvra-cli " + c.usage) << "\n.ad\n.PP\n";
        WriteBlocks(os, Blocks(c.help));
    }
}

// The first sentence of a help's prose that names option: "--trace shows
// ...".
std::string SentenceNaming(const std::string& help, const std::string& option) {
    std::string flat;
    for (const Block& b : Blocks(help))
        if (!b.entry) flat += b.text + " ";
    for (char& c : flat)
        if (c == '\n') c = ' ';
    const std::regex names("(^|[^a-z-])" + option + "([^a-z-]|$)");
    size_t start = 0;
    while (start < flat.size()) {
        size_t end = flat.find(". ", start);
        end = end == std::string::npos ? flat.size() : end + 1;
        const std::string sentence = flat.substr(start, end - start);
        if (std::regex_search(sentence, names)) return sentence;
        start = end + 1;
    }
    return "";
}

void WriteOptions(std::ostream& os, const std::vector<Command>& commands) {
    struct Option {
        std::string term;
        std::vector<std::string> commands;
        std::string text;
    };
    std::vector<std::string> order;
    std::map<std::string, Option> options;
    static const std::regex inUsage("[ \\[](--?[a-z][a-z-]*)( [A-Z][A-Z0-9:_]*)?");
    for (const Command& c : commands) {
        for (auto it = std::sregex_iterator(c.usage.begin(), c.usage.end(), inUsage);
             it != std::sregex_iterator(); ++it) {
            const std::string name = (*it)[1];
            if (!options.count(name)) {
                order.push_back(name);
                options[name].term = it->str().substr(1);
            }
            options[name].commands.push_back(c.name);
        }
    }
    for (const std::string& name : order) {
        Option& o = options[name];
        const std::regex named("(^|[ ,])" + name + "( |,|$)");
        for (const Command& c : commands) {
            for (const Block& b : Blocks(c.help))
                if (b.entry && std::regex_search(b.term, named)) {
                    o.term = b.term;
                    o.text = b.text;
                    break;
                }
            if (!o.text.empty()) break;
        }
        for (const Command& c : commands) {
            if (!o.text.empty()) break;
            o.text = SentenceNaming(c.help, name);
        }
        std::string which;
        for (const std::string& c : o.commands) which += (which.empty() ? "" : ", ") + c;
        os << ".TP\n" << Guard(Term(o.term)) << "\n(" << Escape(which) << ")";
        if (!o.text.empty()) os << " " << Prose(o.text);
        os << "\n";
    }
}

void WriteSettings(std::ostream& os) {
    for (const kelvra::SettingKey& key : kelvra::kSettingKeys) {
        os << ".TP\n.B " << key.name << "\n" << Guard(Escape(key.meaning)) << ".\n"
           << "It takes " << Escape(kelvra::SettingTakes(key)) << ".\n";
        const bool emptyTaken = key.effective("").has_value();
        if (key.refusedWhenInvalid)
            os << "Without a line it is empty; a value it can't take is refused when connecting.\n";
        else if (*key.defaultValue != '\0')
            os << "Without a line, or with a value it can't take, it is " << Escape(key.defaultValue) << ".\n";
        else if (emptyTaken)
            os << "Without a line it is empty.\n";
        else
            os << "It has no default: it can't be unset or set empty.\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: kelvra-man-page TEMPLATE OUTPUT VERSION\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "kelvra-man-page: can't read " << argv[1] << "\n";
        return 1;
    }
    const std::vector<Command> commands = ReadCommands();
    std::ostringstream page;
    for (std::string line; std::getline(in, line);) {
        if (line == "@COMMANDS@") {
            WriteCommands(page, commands);
        } else if (line == "@OPTIONS@") {
            WriteOptions(page, commands);
        } else if (line == "@SETTINGS@") {
            WriteSettings(page);
        } else {
            for (size_t at; (at = line.find("@VERSION@")) != std::string::npos;)
                line.replace(at, 9, argv[3]);
            page << line << "\n";
        }
    }
    std::ofstream out(argv[2]);
    out << page.str();
    out.close();
    if (!out) {
        std::cerr << "kelvra-man-page: can't write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}

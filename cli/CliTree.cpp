// kelvra-cli's plumbing commands: what the engine sees of a tree, of two
// snapshots, of a mask and of a file name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "text/Errors.h"
#include "text/StrSearch.h"
#include "text/Files.h"
#include "text/StringList.h"
#include "cli/Cli.h"
#include "cli/CliSession.h"
#include "sync/TransferMode.h"
#include "tree/uListTools.h"

namespace kelvra {

namespace {

// The lines, each followed by "\n", in one write.
void WriteLines(std::ostream& out, const StringList& list) {
    size_t total = 0;
    for (const std::string& line : list.lines()) total += line.size() + 1;
    std::string text;
    text.reserve(total);
    for (const std::string& line : list.lines()) text.append(line).push_back('\n');
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The whole file, read to its end. Throws FileError naming the file.
}  // namespace

// snapshot DIR [--mask MASKS] [--dot-files]: the snapshot lines on stdout, one warning per
// entry left out or folder not listed on stderr. The walk itself never
// fails, so the exit code is 0 even for a folder that doesn't exist.
int CmdSnapshot(const CliArgs& args, CliStreams& io) {
    const std::string& dir = args.positional.at(0);
    if (dir.empty()) throw UsageError("snapshot: DIR is empty");
    std::string root = dir;
    if (root.back() != '/') root.push_back('/');

    StringList list;
    WalkIssues issues;
    GetLocalFileList(root, LocalWalkRule(args.Get("mask"), args.Has("dot-files")), list, &issues, {},
                     WalkOptionsOfEnvironment());
    WriteLines(io.out, list);
    io.out.flush();
    PrintWalkIssues(io, issues, dir);
    return 0;
}

// diff OLDFILE NEWFILE: the change lines from the old snapshot to the new.
// A file that can't be read is an error (exit 1). Both files are held whole
// and compared through views of their lines: no copy per line.
int CmdDiff(const CliArgs& args, CliStreams& io) {
    const LineFile oldFile(args.positional.at(0), LineFile::Missing::Fail);
    const LineFile newFile(args.positional.at(1), LineFile::Missing::Fail);
    StringList out;
    DiffLineViews(oldFile.lines, newFile.lines, out);
    WriteLines(io.out, out);
    return 0;
}

// match PATH MASKS: "true" when the mask list excludes the path.
int CmdMatch(const CliArgs& args, CliStreams& io) {
    io.out << (MatchesMaskList(args.positional.at(0), args.positional.at(1)) ? "true" : "false")
           << "\n";
    return 0;
}

// mode PATH: the transfer type the file's name selects.
int CmdMode(const CliArgs& args, CliStreams& io) {
    bool binary = IsBinaryFile(args.positional.at(0));
    io.out << TransferTypeNames[binary ? static_cast<int>(TransferType::Binary)
                                       : static_cast<int>(TransferType::Ascii)]
           << "\n";
    return 0;
}

}  // namespace kelvra

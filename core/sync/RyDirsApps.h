// Folder and shortcut helpers of working-copy creation: ForceDirs, the
// Windows shell-link writer and the freedesktop launcher writer. Plain
// functions; one call uses one thread. Failures are thrown as FileError.
#pragma once

#include <string>

namespace kelvra {

// Creates folder and every missing folder above it; an existing folder is
// fine. Throws FileError naming the first folder that can't be created
// (an empty path included).
void ForceDirs(const std::string& folder);

// Writes linkFile in the Windows shell-link (.lnk) format with exactly these
// fields: target (made absolute), arguments, working folder (the target's
// folder with its closing delimiter when empty). Throws FileError.
void CreateShortcut(const std::string& linkFile, const std::string& target,
                    const std::string& arguments, const std::string& workingFolder);

// The program a working copy's shortcut and launcher start: the program of
// that file name on PATH (the installed one) when there is one, else
// program itself (as when it runs from a build and none is installed).
// Only absolute PATH folders count: a relative one would name a different
// program from each folder the launcher starts in. Never fails.
std::string LauncherProgram(const std::string& program);

// Writes a freedesktop .desktop launcher that starts program with the one
// argument (quoted by the desktop-entry rules). Throws FileError.
void CreateDesktopLauncher(const std::string& desktopFile, const std::string& program,
                           const std::string& argument, const std::string& name);

}  // namespace kelvra

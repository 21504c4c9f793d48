// Shared by the sync tests: a working copy under a temporary folder, a
// pyftpdlib server over another one, a connected session and a log sink that
// records what the apply steps report; a working copy alone for sessions
// against the scripted fake server (FakeServerSyncTest).
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RealFtpServer.h"
#include "TestSupport.h"
#include "ftp/FtpSession.h"
#include "text/Files.h"
#include "sync/Sync.h"
#include "sync/WorkingCopy.h"

namespace kelvra::test {

// What an apply told its log, in order: "<begin>", the lines, "<done>".
class RecordingLog : public LogSink {
public:
    void BeginLog() override { lines.push_back("<begin>"); }
    void AddLine(const std::string& text) override { lines.push_back(text); }
    void MarkDone() override { lines.push_back("<done>"); }
    void Progress(int index, int count, const std::string& path, int64_t, int64_t) override {
        progress.push_back(std::to_string(index) + "/" + std::to_string(count) + " " + path);
    }
    std::vector<std::string> lines;
    std::vector<std::string> progress;
};

// Sets the modification time of path (a file or a folder).
inline void SetMTime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// Sets the modification time of root's whole tree, so that later edits
// stamped otherwise are seen as changes whatever the clock says.
inline void SetTreeMTime(const std::string& root, time_t when) {
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        SetMTime(e.path().string(), when);
}

inline constexpr time_t kOld = 978350400;    // 2001-01-01 12:00 UTC
inline constexpr time_t kLater = 1012651200;  // 2002-02-02 12:00 UTC

// Every entry below root but the metadata folder: "/path" -> the file's
// bytes, or "<dir>" for a folder. Temporary files of transfers show too.
inline std::map<std::string, std::string> TreeOf(const std::string& root) {
    std::map<std::string, std::string> out;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const std::string rel = "/" + fs::relative(it->path(), root).string();
        if (rel == "/.kelvra") {
            it.disable_recursion_pending();
            continue;
        }
        out[rel] = it->is_directory() ? "<dir>" : ReadFile(it->path().string());
    }
    return out;
}

inline std::vector<std::string> Lines(const StringList& list) { return list.lines(); }

// A working copy at localRoot of FTPDir "/site" on ftpHost, made as Checkout
// New makes one (without the shortcut) and opened.
inline WorkingCopy NewSiteCheckout(const std::string& localRoot, const std::string& ftpHost = "") {
    CheckoutNewFields fields;
    fields.localRoot = localRoot;
    fields.ftpHost = ftpHost;
    fields.ftpDir = "/site";
    fields.createShortcut = false;
    CreateCheckout(fields, "/usr/bin/kelvra");
    return WorkingCopy::Open(localRoot);
}

// A working copy in local/ with FTPDir "/site" and no server of its own,
// for sessions a test points at the scripted fake server: its metadata
// files written and read whole, the session logged in as user/secret.
class FakeServerSyncTest : public ::testing::Test {
protected:
    void SetUp() override { wc = NewSiteCheckout(tmp / "local"); }
    // Sets key in ftp.ini (Prepare reads the file again).
    void SetSetting(const char* key, const std::string& value) {
        wc.settings.SetValue(key, value);
        wc.settings.SaveToFile(wc.MetaFile(kFileFtpIni));
    }
    // s logged in at the fake server's port on this machine.
    static void ConnectTo(FtpSession& s, int port) {
        s.SetHost("127.0.0.1");
        s.SetPort(port);
        s.SetUser("user");
        s.SetPassword("secret");
        s.Connect();
    }
    void Save(const char* name, const std::vector<std::string>& lines) {
        StringList list;
        list.lines() = lines;
        list.SaveToFile(wc.MetaFile(name));
    }
    std::string Meta(const char* name) { return ReadFile(wc.MetaFile(name)); }
    std::string local(const std::string& rel) const { return tmp / ("local" + rel); }

    TempDir tmp;
    WorkingCopy wc;
};

// A server over remote/ with the remote root /site, and a working copy in
// local/ created by CreateCheckout with FTPDir "/site".
class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeDirs(remoteSite());
        MakeDirs(localRoot());
        server = std::make_unique<RealFtpServer>(tmp / "remote");
        CheckoutNewFields fields;
        fields.localRoot = localRoot();
        fields.ftpHost = "127.0.0.1";
        fields.ftpPort = std::to_string(server->port());
        fields.ftpDir = "/site";
        fields.createShortcut = false;
        CreateCheckout(fields, "/usr/bin/kelvra");
        wc = WorkingCopy::Open(localRoot());
        session.SetHost("127.0.0.1");
        session.SetPort(server->port());
        session.SetUser(server->user());
        session.SetPassword(server->password());
        session.Connect();
    }

    std::string remoteSite() const { return tmp / "remote/site"; }
    std::string localRoot() const { return tmp / "local"; }
    std::string remote(const std::string& rel) const { return remoteSite() + rel; }
    std::string local(const std::string& rel) const { return localRoot() + rel; }
    std::string meta(const char* name) const { return wc.MetaFile(name); }

    // The transfer and change commands the server received since the last
    // ClearCommands(): TYPE, RETR, STOR, RNTO, MKD, DELE; the random part of
    // a temporary name shown as "*".
    std::vector<std::string> Transfers() const {
        std::vector<std::string> out;
        for (std::string c : server->Commands())
            for (const char* verb : {"TYPE ", "RETR ", "STOR ", "RNTO ", "MKD ", "DELE "})
                if (c.rfind(verb, 0) == 0) {
                    const size_t slash = c.rfind('/');
                    if (slash != std::string::npos && IsTemporaryName(c.substr(slash + 1)))
                        c.replace(c.size() - 8, 8, "*");
                    out.push_back(c);
                }
        return out;
    }

    static std::vector<ChangeItem> Items(const StringList& changes,
                                         const std::vector<std::string>& unchecked = {}) {
        std::vector<ChangeItem> items = AllChecked(changes);
        for (ChangeItem& item : items)
            for (const std::string& u : unchecked)
                if (std::string(StringList::NameOf(item.line)) == u) item.checked = false;
        return items;
    }

    // Empties both trees and forgets the snapshots; ftp.ini stays.
    void ResetTrees() {
        namespace fs = std::filesystem;
        fs::remove_all(remoteSite());
        MakeDirs(remoteSite());
        for (auto& e : fs::directory_iterator(localRoot()))
            if (e.path().filename() != kMetaDirName) fs::remove_all(e.path());
        for (const char* f : {kFileLastRemote, kFileLastLocal, kFileCurrentCheckout, kFileCurrentCheckin})
            fs::remove(meta(f));
    }

    // Prepare and apply every change of one direction.
    void CheckoutAll() {
        RecordingLog log;
        CheckoutApply(wc, session, AllChecked(CheckoutPrepare(wc, session).changes), log);
    }
    void CheckinAll() {
        RecordingLog log;
        CheckinApply(wc, session, AllChecked(CheckinPrepare(wc).changes), log);
    }

    TempDir tmp;
    std::unique_ptr<RealFtpServer> server;
    WorkingCopy wc;
    FtpSession session;
};

}  // namespace kelvra::test

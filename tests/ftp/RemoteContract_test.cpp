// What the engine takes for granted of a Remote, checked alike on the FTP
// backend over pyftpdlib, the SFTP one over OpenSSH's sshd (built by the
// opener from a working copy's settings) and on the in-memory server of the engine's tests,
// so that what those tests show holds on a server too: typed listings,
// links, the refusals the engine reads as "not there", transfers that
// replace a local file only when whole.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MemoryRemote.h"
#include "RealFtpServer.h"
#include "Sshd.h"
#include "TestSupport.h"
#include "ftp/FtpSession.h"
#include "remote/OpenRemote.h"
#include "text/Settings.h"
#include "text/Errors.h"

namespace kelvra {
namespace {

// One backend with a way to set up the server's side behind its back.
class Contract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "memory") {
            tree_ = std::make_shared<test::MemoryTree>();
            remote_ = std::make_unique<test::MemoryRemote>(tree_);
        } else if (GetParam() == "sshd") {
            if (std::string why = test::SshdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
            sshd_ = std::make_unique<test::SshdServer>();
            disk_ = sshd_->site();
            StringList settings;
            settings.lines() = {"FTPHost=127.0.0.1", "FTPPort=" + std::to_string(sshd_->port()),
                                std::string(kKeyProtocol) + "=SFTP",
                                std::string(kKeyKeyFile) + "=" + sshd_->clientKey(),
                                std::string(kKeyHostKeyFingerprint) + "=" + sshd_->hostKeyFingerprint()};
            remote_ = OpenRemote(settings, {test::SshdServer::user(), ""});
        } else {
            server_ = std::make_unique<test::RealFtpServer>(root_.path());
            auto s = std::make_unique<FtpSession>();
            s->SetHost("127.0.0.1");
            s->SetPort(server_->port());
            s->SetUser(server_->user());
            s->SetPassword(server_->password());
            remote_ = std::move(s);
        }
        remote_->Connect();
        remote_->SetTransferType(TransferType::Binary);
        // The backend's folder of the test's tree: the login folder (sshd's
        // chroot lands in /site), asked as the engine asks it.
        at_ = RemoteRoot("", *remote_);
    }
    // What the server serves, on this machine (sshd's sessions run as
    // nobody, who gets what the test writes there).
    std::string OnDisk(const std::string& path) const { return disk_ + path; }
    void Handed() const {
        if (sshd_) sshd_->GiveSiteToUser();
    }
    void Put(const std::string& path, const std::string& bytes) {
        tree_ ? tree_->Put(path, bytes, 1044187200) : test::WriteFile(OnDisk(path), bytes);
        Handed();
    }
    void Folder(const std::string& path) {
        tree_ ? tree_->MakeFolders(path) : test::MakeDirs(OnDisk(path));
        Handed();
    }
    void Link(const std::string& path, const std::string& target) {
        if (tree_)
            tree_->Link(path, target);
        else
            ASSERT_EQ(0, ::symlink(target.c_str(), OnDisk(path).c_str())) << path;
        Handed();
    }
    std::optional<std::string> Read(const std::string& path) const {
        if (tree_) return tree_->Read(path);
        const std::string file = OnDisk(path);
        return test::Exists(file) ? std::optional<std::string>(test::ReadFile(file)) : std::nullopt;
    }
    Remote& remote() { return *remote_; }
    // path ("/d/a.txt") as the backend names it.
    std::string R(const std::string& path) const { return at_ + path; }

    test::TempDir root_, local_;
    std::string disk_ = root_.path();

private:
    std::unique_ptr<test::RealFtpServer> server_;
    std::unique_ptr<test::SshdServer> sshd_;
    std::shared_ptr<test::MemoryTree> tree_;
    std::unique_ptr<Remote> remote_;
    std::string at_;
};

INSTANTIATE_TEST_SUITE_P(Backends, Contract, ::testing::Values("pyftpdlib", "sshd", "memory"),
                         [](const auto& info) { return info.param; });

// "name kind size" of each entry, sorted: the order is the server's own.
std::vector<std::string> Shown(const std::vector<RemoteEntry>& entries) {
    std::vector<std::string> out;
    for (const RemoteEntry& e : entries)
        out.push_back(e.name + (e.kind == EntryKind::Folder ? " folder"
                                : e.kind == EntryKind::Link ? " link"
                                                            : " file " + std::to_string(e.size)));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_P(Contract, AFolderListsAsTypedEntriesAndLinksTellWhereTheyLead) {
    Put("/d/a.txt", "12345");
    Folder("/d/sub");
    Link("/d/to-file", "a.txt");
    Link("/d/to-folder", "sub");
    Link("/d/dangling", "gone.txt");
    EXPECT_EQ(Shown(remote().ListFolder(R("/d/"))),
              (std::vector<std::string>{"a.txt file 5", "dangling link", "sub folder", "to-file link",
                                        "to-folder link"}));
    EXPECT_EQ(remote().LinkLeadsTo(R("/d/to-file")), LinkTarget::File);
    EXPECT_EQ(remote().LinkLeadsTo(R("/d/to-folder")), LinkTarget::Folder);
    EXPECT_EQ(remote().LinkLeadsTo(R("/d/dangling")), LinkTarget::Missing);
    // Listing goes on from where a link's probe left it.
    EXPECT_EQ(Shown(*remote().ListFolderIfThere(R("/d/sub/"))), std::vector<std::string>{});
    EXPECT_EQ(remote().HasFile(R("/d/a.txt")), true);
    EXPECT_EQ(remote().HasFile(R("/d/none.txt")), false);
}

// What the engine reads as "not there" or "can't be done": a refusal that
// leaves the session connected, never a lost connection.
TEST_P(Contract, WhatIsNotThereIsARefusalAndTheSessionStays) {
    Put("/d/a.txt", "a");
    Put("/d/full/x", "x");
    const struct {
        const char* text;
        std::function<void(Remote&)> op;
    } cases[] = {
        {"listing a folder that is not there", [this](Remote& r) { r.ListFolder(R("/none/")); }},
        {"listing a file as a folder", [this](Remote& r) { r.ListFolder(R("/d/a.txt/")); }},
        {"getting a file that is not there", [this](Remote& r) { r.Retrieve(R("/d/none"), local_ / "x"); }},
        {"deleting a file that is not there", [this](Remote& r) { r.DeleteFile(R("/d/none")); }},
        {"making a folder that is there", [this](Remote& r) { r.MakeDir(R("/d/full")); }},
        // What the apply asks where an MKD was refused: a file of the
        // folder's name is no folder made.
        {"entering a file as a folder", [this](Remote& r) { r.ChangeDir(R("/d/a.txt/")); }},
        {"entering a folder that is not there", [this](Remote& r) { r.ChangeDir(R("/none/")); }},
        {"removing a folder that holds a file", [this](Remote& r) { r.RemoveDir(R("/d/full")); }},
        {"putting into a folder that is not there", [this](Remote& r) {
             test::WriteFile(local_ / "up", "u");
             r.Store(local_ / "up", R("/none/up"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_THROW(c.op(remote()), RemoteRefused);
        EXPECT_TRUE(remote().Connected());
    }
    EXPECT_FALSE(remote().ListFolderIfThere(R("/none/")));
    EXPECT_FALSE(remote().ListFolderIfThere(R("/d/a.txt/")));
    EXPECT_FALSE(test::Exists(local_ / "x"));
}

TEST_P(Contract, TransfersRoundTripTheBytesAndRenamesReplace) {
    const std::string bytes("a\r\nb\0c\xff", 7);
    test::WriteFile(local_ / "up", bytes);
    Folder("/d");
    remote().Store(local_ / "up", R("/d/t.tmp"));
    Put("/d/t", "old");
    remote().Rename(R("/d/t.tmp"), R("/d/t"));
    EXPECT_EQ(Read("/d/t"), bytes);
    EXPECT_FALSE(Read("/d/t.tmp"));
    test::WriteFile(local_ / "down", "earlier");
    remote().Retrieve(R("/d/t"), local_ / "down");
    EXPECT_EQ(test::ReadFile(local_ / "down"), bytes);
    EXPECT_THROW(remote().Retrieve(R("/d/none"), local_ / "down"), RemoteRefused);
    EXPECT_EQ(test::ReadFile(local_ / "down"), bytes);
    remote().DeleteFile(R("/d/t"));
    EXPECT_FALSE(Read("/d/t"));
    remote().RemoveDir(R("/d"));
    EXPECT_FALSE(remote().ListFolderIfThere(R("/d/")));
}

}  // namespace
}  // namespace kelvra

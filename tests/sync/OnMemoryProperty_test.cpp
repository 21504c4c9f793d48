// Round trips as a property on the in-memory server and the in-memory local
// tree (the metadata folder alone on disk, in memory where /dev/shm is
// there): random edits on both
// sides between runs, check-outs and check-ins, and applies broken off by a
// dropped connection or a refusal at a random operation, with the
// data-safety invariants checked after every step:
//   (a) no file that nobody deleted is gone from either side;
//   (b) every file that differs between the sides is offered by the next
//       Prepare of one direction, as a change or a conflict;
//   (d) no temporary file is left after a run that ended normally;
//   (e) the content this test wrote last to a path, on either side, is
//       still held by one side until the test wrote or deleted that path
//       again.
// A case is one seed: the same seed makes the same events and moments.
// Every failure names the seed, the step, the story so far and how to run
// that seed alone. The seeds are split over kShards tests, which ctest runs
// side by side: KELVRA_MEMORY_SEEDS=N runs N seeds in all (kSeeds when not
// set), KELVRA_MEMORY_SEED=S the seed S alone.
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "MemoryLocalFs.h"
#include "MemoryRemote.h"
#include "SyncFixture.h"
#include "text/Errors.h"
#include "text/Files.h"
#include "text/Numbers.h"

namespace kelvra::test {
namespace {

const std::vector<std::string> kPaths = {"/a.txt", "/b.bin", "/d/c.txt", "/d/e.txt", "/d/s/f.html", "/g/h.txt"};

class Case {
public:
    explicit Case(uint64_t seed) : seed_(seed), rng_(seed) {
        MakeDirs(tmp_ / "local");
        tree_->MakeFolders("/site");
        wc_ = NewSiteCheckout(tmp_ / "local", "127.0.0.1");
        wc_.reconnectPause = [](int) { return std::chrono::milliseconds(0); };
        wc_.fs = &local_;
        local_.AddFolder(wc_.localRoot);
        session_.UseLocalTree(&local_);
        session_.Connect();
        // The fault of this step's apply, if one is armed: at its n-th
        // operation, a listing's as well as a change's or a transfer's.
        session_.AddHook([this](const MemoryOp& op) {
            if (op.verb == "connect" || faultAt_ < 0) return MemoryFault::None;
            if (--faultAt_ != 0) return MemoryFault::None;
            faultAt_ = -1;
            return fault_;
        });
    }

    // Runs steps random events; false (with the failure added) at the first
    // invariant that does not hold.
    bool Run(int steps) {
        for (step_ = 1; step_ <= steps; ++step_) {
            Event();
            if (!Check()) return false;
        }
        return true;
    }

private:
    std::string Local(const std::string& p) const { return tmp_ / ("local" + p); }
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    // A content no earlier write of this case had, of a size of its own.
    std::string Fresh() { return "v" + std::to_string(++writes_) + std::string(static_cast<size_t>(Pick(40)), 'x'); }
    time_t Stamp() { return 1044187200 + 3600 * ++writes_; }

    void Write(int side, const std::string& path) {
        const std::string bytes = Fresh();
        if (side == 0) {
            local_.AddFile(Local(path), bytes, Stamp());
        } else {
            tree_->Put("/site" + path, bytes, Stamp());
        }
        live_[path] = {bytes};
        deleted_.erase(path);
        story_ += " write(" + std::string(side ? "remote " : "local ") + path + ")";
    }
    void Delete(int side, const std::string& path) {
        side == 0 ? (void)local_.RemoveFile(Local(path)) : tree_->Remove("/site" + path);
        live_.erase(path);
        deleted_.insert(path);
        story_ += " delete(" + std::string(side ? "remote " : "local ") + path + ")";
    }
    void Apply(bool checkout) {
        // One apply in three breaks off: a dropped connection or a refusal
        // at a random operation of it. A dropped connection ends the apply
        // with Retries=0; otherwise the session logs in again and the entry
        // runs again.
        const int roll = Pick(6);
        fault_ = roll == 0 ? MemoryFault::Drop : roll == 1 ? MemoryFault::Refuse : MemoryFault::None;
        faultAt_ = fault_ == MemoryFault::None ? -1 : 1 + Pick(12);
        const bool retries = fault_ == MemoryFault::Drop && Pick(2) == 0;
        wc_.settings.SetValue(kKeyRetries, retries ? "3" : "0");
        wc_.settings.SaveToFile(wc_.MetaFile(kFileFtpIni));
        story_ += std::string(checkout ? " checkout" : " checkin") +
                  (fault_ == MemoryFault::Drop ? "(drop at op " + std::to_string(faultAt_) +
                                                     (retries ? ", logged in again" : "") + ")"
                   : fault_ == MemoryFault::Refuse ? "(refusal at op " + std::to_string(faultAt_) + ")" : "");
        clean_ = false;
        try {
            RecordingLog log;
            const PrepareResult prep = checkout ? CheckoutPrepare(wc_, session_) : CheckinPrepare(wc_, &session_);
            const ApplyResult r = checkout ? CheckoutApply(wc_, session_, AllChecked(prep.changes), log)
                                           : CheckinApply(wc_, session_, AllChecked(prep.changes), log);
            clean_ = fault_ == MemoryFault::None || faultAt_ > 0;  // never reached: it ended normally
            (void)r;
        } catch (const KelvraError& e) {
            story_ += " [" + std::string(e.what()) + "]";
        }
        faultAt_ = -1;
        if (!session_.Connected()) session_.Connect();
    }
    void Event() {
        const std::string& path = kPaths[static_cast<size_t>(Pick(static_cast<int>(kPaths.size())))];
        switch (Pick(7)) {
            case 0: Write(0, path); break;
            case 1: Write(1, path); break;
            case 2: Delete(Pick(2), path); break;
            case 3:  // changed on both sides before a Prepare
                Write(0, path);
                Write(1, path);
                live_[path] = {*local_.Content(Local(path)), *tree_->Read("/site" + path)};
                break;
            case 4: case 5: Apply(true); break;
            default: Apply(false); break;
        }
    }

    bool Fail(const std::string& what) {
        ADD_FAILURE() << "seed " << seed_ << ", step " << step_ << ": " << what << "\nstory:" << story_
                      << "\nthis seed alone: KELVRA_MEMORY_SEED=" << seed_
                      << " ctest -R OnMemoryProperty --output-on-failure";
        return false;
    }
    bool Check() {
        std::map<std::string, std::string> sides[2] = {LocalTree(), tree_->Below("/site")};
        for (auto& side : sides)
            for (auto it = side.begin(); it != side.end();) {
                if (it->second == "<dir>") {
                    it = side.erase(it);
                    continue;
                }
                if (IsTemporaryName(it->first.substr(it->first.rfind('/') + 1))) {
                    if (clean_) return Fail("(d) " + it->first + " left after a run that ended normally");
                    it = side.erase(it);
                    continue;
                }
                ++it;
            }
        for (int side = 0; side < 2; ++side)
            for (const auto& [path, bytes] : model_[side])
                if (!sides[side].count(path) && !deleted_.count(path))
                    return Fail("(a) " + path + " is gone from the " + (side ? "server" : "local side") +
                                ", and nobody deleted it");
        for (const auto& [path, versions] : live_)
            for (const std::string& v : versions)
                if ((!sides[0].count(path) || sides[0][path] != v) && (!sides[1].count(path) || sides[1][path] != v))
                    return Fail("(e) the content last written to " + path + " is on neither side");
        std::set<std::string> offered;
        for (bool checkout : {true, false}) {
            const PrepareResult p = checkout ? CheckoutPrepare(wc_, session_) : CheckinPrepare(wc_, &session_);
            for (const std::string& line : p.changes.lines()) offered.insert(std::string(StringList::NameOf(line)));
        }
        for (int side = 0; side < 2; ++side)
            for (const auto& [path, bytes] : sides[side]) {
                const auto other = sides[1 - side].find(path);
                if ((other == sides[1 - side].end() || other->second != bytes) && !offered.count(path))
                    return Fail("(b) " + path + " differs between the sides and no Prepare offers it");
            }
        model_[0] = sides[0];
        model_[1] = sides[1];
        return true;
    }

    const uint64_t seed_;
    std::mt19937_64 rng_;
    // The local tree as TreeOf gives one on disk: "/path" to its bytes, or
    // "<dir>" for a folder.
    std::map<std::string, std::string> LocalTree() const {
        std::map<std::string, std::string> out;
        for (const std::string& rel : local_.Tree(wc_.localRoot)) {
            if (rel.back() == '/')
                out["/" + rel.substr(0, rel.size() - 1)] = "<dir>";
            else
                out["/" + rel] = local_.Content(wc_.localRoot + rel).value_or("");
        }
        return out;
    }

    TempDir tmp_{TempDir::Where::InMemory};
    MemoryLocalFs local_;
    std::shared_ptr<MemoryTree> tree_ = std::make_shared<MemoryTree>();
    MemoryRemote session_{tree_};
    WorkingCopy wc_;
    std::map<std::string, std::string> model_[2];     // the sides at the last check
    std::map<std::string, std::vector<std::string>> live_;  // path -> contents last written
    std::set<std::string> deleted_;  // deleted by the test and not written since
    MemoryFault fault_ = MemoryFault::None;
    int faultAt_ = -1;
    bool clean_ = true;
    int step_ = 0, writes_ = 0;
    std::string story_;
};

// 2,000 seeds in all: a few seconds for each shard on a loaded machine.
constexpr uint64_t kSeeds = 2000;
constexpr int kShards = 8;

class OnMemoryProperty : public ::testing::TestWithParam<int> {};

TEST_P(OnMemoryProperty, RoundTripsKeepEveryChangeWhateverBreaksOff) {
    uint64_t seeds = kSeeds, only = 0;
    if (const char* env = std::getenv("KELVRA_MEMORY_SEEDS"); env && *env && !ParseUnsigned(env, 10, 100000000, seeds))
        FAIL() << "KELVRA_MEMORY_SEEDS=" << env << " is no count";
    if (const char* env = std::getenv("KELVRA_MEMORY_SEED"); env && *env && !ParseUnsigned(env, 10, 100000000, only))
        FAIL() << "KELVRA_MEMORY_SEED=" << env << " is no seed";
    const uint64_t shard = static_cast<uint64_t>(GetParam());
    if (only != 0) {
        // The one seed runs in the shard that holds it in a full run.
        if ((only - 1) % kShards != shard) GTEST_SKIP() << "seed " << only << " runs in shard " << (only - 1) % kShards;
        Case(only).Run(12);
        return;
    }
    for (uint64_t seed = shard + 1; seed <= seeds; seed += kShards)
        if (!Case(seed).Run(12)) break;
}

INSTANTIATE_TEST_SUITE_P(Shards, OnMemoryProperty, ::testing::Range(0, kShards));

}  // namespace
}  // namespace kelvra::test

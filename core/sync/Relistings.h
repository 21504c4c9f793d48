// How fresh the apply's view of each remote folder is: the probe's
// listings, and the folders listed again (or made) during the run, each
// with when, and each name's value. Plain value, used under its owner's
// lock; it never fails.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kelvra {

class Relistings {
public:
    using Clock = std::chrono::steady_clock;
    using Values = std::map<std::string, std::string, std::less<>>;

    // The probe listed every folder at at.
    void Probed(Clock::time_point at) { probedAt_ = at; }
    // folder was listed again (or made: empty) at at, with values by path.
    void Relisted(const std::string& folder, Clock::time_point at, Values values) {
        relisted_[folder] = Entry{at, std::move(values)};
    }

    enum class Seen {
        Stale,    // the folder's latest listing is older than the age asked: list it again
        Probe,    // the probe's listing is young enough: the plan's own check holds
        Relisted  // a listing made during the run is young enough: now has path's value there
    };
    Seen Lookup(const std::string& folder, const std::string& path, Clock::duration maxAge,
                std::optional<std::string>& now) const {
        const auto it = relisted_.find(folder);
        const Clock::time_point at = it == relisted_.end() ? probedAt_ : it->second.at;
        if (Clock::now() - at >= maxAge) return Seen::Stale;
        if (it == relisted_.end()) return Seen::Probe;
        if (const auto v = it->second.values.find(path); v != it->second.values.end()) now = v->second;
        return Seen::Relisted;
    }

private:
    struct Entry {
        Clock::time_point at;
        Values values;
    };
    Clock::time_point probedAt_;
    std::map<std::string, Entry> relisted_;
};

}  // namespace kelvra

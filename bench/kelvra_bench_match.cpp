// kelvra-bench-match PAIRS: times the mask matcher inside one process against
// the plain backtracking matcher of the tests (WildcardReference.h) on the
// same masks and texts, the two alternately (matcher, reference, matcher ...)
// for PAIRS timed pairs after one warm-up pair, and prints one line per row:
// the median time per call with the fastest and slowest run, and the ratio
// taken pair by pair. Every run's results are compared with the other side's;
// a difference is printed and ends the program with exit code 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "text/StrSearch.h"
#include "WildcardReference.h"

namespace {

using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;
using Matcher = std::function<bool(const std::string&)>;

struct Spread {
    double median, lo, hi;
};

Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

// One run: `repeat` passes over the texts; the answers of the first pass go
// to answers. Returns the time per call in us.
double TimeRun(const Matcher& match, const Texts& texts, int repeat, std::vector<char>& answers) {
    answers.clear();
    size_t found = 0;
    const auto t0 = Clock::now();
    for (const auto& t : texts) answers.push_back(match(t));
    for (int r = 1; r < repeat; ++r)
        for (const auto& t : texts) found += match(t);
    const auto t1 = Clock::now();
    // What the later passes found keeps them from being optimised away.
    if (found == size_t(-1)) std::puts("");
    return std::chrono::duration<double, std::micro>(t1 - t0).count() /
           (double(texts.size()) * repeat);
}

// One row: the matcher (kelvraRepeat passes per run) against the reference
// (referenceRepeat passes), or the matcher alone when reference is empty, in
// which case the row says why.
bool Row(const std::string& name, int pairs, const Texts& texts, const Matcher& kelvra,
         int kelvraRepeat, const Matcher& reference, int referenceRepeat,
         const char* noReference = nullptr) {
    std::vector<double> k, r, ratio;
    std::vector<char> ka, ra;
    for (int i = 0; i <= pairs; ++i) {  // pair 0 warms up and is not counted
        const double tk = TimeRun(kelvra, texts, kelvraRepeat, ka);
        double tr = 0;
        if (reference) {
            tr = TimeRun(reference, texts, referenceRepeat, ra);
            if (ka != ra) {
                const size_t at = std::mismatch(ka.begin(), ka.end(), ra.begin()).first - ka.begin();
                std::fprintf(stderr, "%s: the matcher and the reference differ on \"%s\"\n",
                             name.c_str(), texts[at].c_str());
                return false;
            }
        }
        if (i == 0) continue;
        k.push_back(tk);
        if (reference) {
            r.push_back(tr);
            ratio.push_back(tk / tr);
        }
    }
    const Spread ks = SpreadOf(k);
    if (!reference) {
        std::printf("%s: kelvra %.3f us (%.3f-%.3f), backtracking reference (no real tool) not run (%s), %d pairs\n",
                    name.c_str(), ks.median, ks.lo, ks.hi, noReference, pairs);
        return true;
    }
    const Spread rs = SpreadOf(r), qs = SpreadOf(ratio);
    std::printf(
        "%s: kelvra %.3f us (%.3f-%.3f), backtracking reference (no real tool) %.3f us (%.3f-%.3f), ratio %.3g (%.3g-%.3g), "
        "%d pairs, results equal\n",
        name.c_str(), ks.median, ks.lo, ks.hi, rs.median, rs.lo, rs.hi, qs.median, qs.lo, qs.hi,
        pairs);
    return true;
}

// "*a*a...*a*b" with `stars` stars in all.
std::string StarMask(int stars) {
    std::string m;
    for (int i = 1; i < stars; ++i) m += "*a";
    return m + "*b";
}

// Paths shaped like a web site's snapshot: folders of folders, mixed-case
// names, a few with the endings the masks look for.
std::vector<std::string> SitePaths(size_t n) {
    static const char* names[] = {"index", "Logo", "readme", "style", "app", "Data", "report"};
    static const char* exts[] = {"html", "png", "txt", "css", "js", "PDF", "jpg", "obj", "tmp"};
    std::vector<std::string> paths;
    paths.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::string p = "/site" + std::to_string(i % 300) + "/Section" + std::to_string(i / 50);
        if (i % 50 == 0) {
            paths.push_back(p + (i % 1000 == 0 ? "/bin" : "/obj_old"));
            continue;
        }
        p += "/" + std::string(names[i % 7]) + "_" + std::to_string(i) + "." + exts[i % 9];
        paths.push_back(std::move(p));
    }
    return paths;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (pairs < 5) {
        std::fprintf(stderr, "usage: kelvra-bench-match PAIRS (5 or more)\n");
        return 2;
    }
    using kelvra::MatchesMaskList;
    using kelvra::test::ReferenceMatchesMaskList;
    bool ok = true;

    // The worst case of a backtracking matcher: every "*" may take any tail.
    // The reference needs about C(n, stars) steps, so it runs on 24
    // characters; the matcher's rows at 300 are the ones the target is for.
    const std::string mask10 = StarMask(10);
    const Matcher kelvra10 = [&](const std::string& t) { return MatchesMaskList(t, mask10); };
    const Matcher reference10 = [&](const std::string& t) {
        return ReferenceMatchesMaskList(t, mask10);
    };
    const Texts short10 = {std::string(24, 'a'), std::string(24, 'a') + "b"};
    ok = ok && Row("match 10-star mask vs 24 chars, and + b (matching)", pairs, short10, kelvra10,
                   10000, reference10, 10);
    const Texts long10 = {std::string(300, 'a'), std::string(300, 'a') + "b"};
    ok = ok && Row("match 10-star mask vs 300 chars, and + b (matching) (target < 10000 us)", pairs,
                   long10, kelvra10, 10000, nullptr, 0,
                   "backtracking needs about 1e18 steps here");

    // An everyday mask list over the paths of a site, as the walker meets
    // them: the matcher per path, the walker's MaskMatcher, the reference.
    const std::string masks = "*/bin;*/obj*;*.obj;*.tmp;*~;*/node_modules;*.[bo]ak";
    const Texts paths = SitePaths(100000);
    const Matcher reference = [&](const std::string& p) {
        return ReferenceMatchesMaskList(p, masks);
    };
    const kelvra::MaskMatcher matcher(masks);
    const auto masked = std::count_if(paths.begin(), paths.end(),
                                      [&](const std::string& p) { return matcher.Matches(p); });
    const std::string rows = "match 7 masks vs 100k paths (" + std::to_string(masked) + " masked), ";
    ok = ok && Row(rows + "MatchesMaskList", pairs, paths,
                   [&](const std::string& p) { return MatchesMaskList(p, masks); }, 1, reference, 1);
    ok = ok && Row(rows + "MaskMatcher", pairs, paths,
                   [&](const std::string& p) { return matcher.Matches(p); }, 1, reference, 1);
    return ok ? 0 : 1;
}

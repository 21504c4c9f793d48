// libFuzzer target for the mask matcher: the fast matcher of StrSearch must
// give exactly the results of the plain backtracking reference of the tests
// (tests/text/WildcardReference.h). Input: a mode byte, then the text and
// the pattern separated by the first byte 0. Sizes are bounded so that the
// exponential reference stays quick; aborts on any disagreement.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/StrSearch.h"
#include "WildcardReference.h"

namespace {

constexpr size_t kMaxText = 40;
constexpr size_t kMaxPattern = 40;
constexpr int kMaxStars = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 3;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) return 0;
    const std::string_view text = rest.substr(0, zero);
    const std::string_view pattern = rest.substr(zero + 1);
    if (text.size() > kMaxText || pattern.size() > kMaxPattern) return 0;
    int stars = 0;
    for (char c : pattern) stars += c == '*';
    if (stars > kMaxStars) return 0;

    bool fast, reference;
    const char* what;
    switch (mode) {
        case 0:
            what = "WildcardMatch";
            fast = kelvra::WildcardMatch(text, pattern);
            reference = kelvra::test::ReferenceWildcardMatch(text, pattern);
            break;
        case 1:
            what = "MatchesMask";
            fast = kelvra::MatchesMask(text, pattern);
            reference = kelvra::test::ReferenceMatchesMask(text, pattern);
            break;
        default:
            what = "MatchesMaskList";
            fast = kelvra::MatchesMaskList(text, pattern);
            reference = kelvra::test::ReferenceMatchesMaskList(text, pattern);
            break;
    }
    if (fast != reference) {
        std::fprintf(stderr, "%s disagrees: text \"%.*s\" pattern \"%.*s\": fast %d, reference %d\n", what,
                     static_cast<int>(text.size()), text.data(), static_cast<int>(pattern.size()),
                     pattern.data(), fast, reference);
        std::abort();
    }
    return 0;
}

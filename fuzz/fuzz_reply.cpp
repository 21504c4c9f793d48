// libFuzzer target for the reply reader: any bytes a server could send on
// the control connection. Reading must never crash; NetError (an overlong
// line, a reply without a code) is the expected way out. The replies must
// not depend on how the bytes were cut into reads. A folder read from any
// of them as PWD's reply is absolute or none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/Errors.h"
#include "ftp/FtpReply.h"

namespace {

struct Outcome {
    std::vector<std::pair<int, std::vector<std::string>>> replies;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

// Feeds text in pieces of the given size (0: all at once).
Outcome Read(std::string_view text, size_t piece) {
    Outcome out;
    kelvra::FtpReplyReader reader;
    try {
        if (piece == 0) piece = text.size() + 1;
        for (size_t i = 0; i < text.size(); i += piece) {
            reader.Feed(text.substr(i, piece));
            for (kelvra::FtpReply r; reader.Next(r);) out.replies.emplace_back(r.code, r.lines);
        }
    } catch (const kelvra::NetError& e) {
        out.error = e.what();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Outcome whole = Read(text, 0);
    size_t taken = 0;
    for (const auto& [code, lines] : whole.replies) {
        if (code < 0 || code > 999 || lines.empty()) __builtin_trap();
        for (const std::string& line : lines) {
            if (line.empty() || line.size() > kelvra::kMaxReplyLine) __builtin_trap();
            if (line.find('\n') != std::string::npos) __builtin_trap();
            taken += line.size();
        }
        kelvra::FtpReply reply{code, lines};
        if (reply.Text().size() > size) __builtin_trap();
        // A folder read from a reply as PWD's is absolute or none at all.
        const std::string folder = kelvra::FolderOfPwdReply(reply);
        if (!folder.empty() && (folder.front() != '/' || folder.size() > size)) __builtin_trap();
    }
    if (taken > size) __builtin_trap();
    // The same replies, and the same failure, whatever the reads' sizes
    // (only the point of an overlong-line failure may move, never its text).
    for (size_t piece : {size_t(1), size_t(7)}) {
        Outcome cut = Read(text, piece);
        if (cut.error != whole.error) __builtin_trap();
        if (whole.error.empty() && !(cut == whole)) __builtin_trap();
    }
    return 0;
}

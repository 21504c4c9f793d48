// FtpReplyReader: turns the bytes of an FTP control connection into replies
// (code and lines) by the session's reply rule. A plain value, one per
// connection, no threads. A line, a reply over its limits (kMaxReply*) or a
// reply without a code throws NetError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

// The longest reply line (without its line end) the session accepts.
constexpr size_t kMaxReplyLine = 16384;
// The most lines and bytes one reply may have (blank lines before it count
// as its bytes), so that no server can make the session grow without end.
constexpr size_t kMaxReplyLines = 1000;
constexpr size_t kMaxReplyBytes = size_t{1} << 20;

struct FtpReply {
    int code = 0;
    std::vector<std::string> lines;  // as received, trimmed, empty lines left out
    // The reply's place among the replies of its connection, 1 the first
    // (what FtpReplyReader::SetListingLines names a listing's lines by).
    uint64_t number = 0;
    // The reply's message: each line without its code and the character
    // after it, the lines joined by "\n".
    std::string Text() const;
};

class FtpReplyReader {
public:
    // Feeds bytes as they arrive; complete replies queue up for Next().
    // Throws NetError "Reply line longer than 16384 characters" as soon as a
    // line grows past kMaxReplyLine, and NetError "Invalid reply from the
    // server: " + the line, when a reply's first line does not begin with
    // three digits; NetError "Reply longer than 1000 lines" or "Reply
    // longer than 1 MiB". After a throw the reader must not be fed again.
    void Feed(std::string_view bytes);
    // Takes the oldest complete reply; false when none is complete yet.
    bool Next(FtpReply& reply);
    // Whether bytes of an unfinished reply are waiting.
    bool Pending() const { return inReply_ || !partial_.empty(); }
    // The code of the oldest complete reply, 0 when none is complete.
    int FirstCode() const { return done_.empty() ? 0 : done_.front().code; }
    // Called with every non-empty trimmed line as it is read (traces).
    void SetLineHook(std::function<void(const std::string&)> hook) { onLine_ = std::move(hook); }

    // A listing over the control connection (STAT of a folder): while lines
    // is set, a multi-line reply with the code 211, 212 or 213 hands each line
    // between its first and its last to lines as it is read (the reply's
    // number, the line without its line end, blanks and all), instead of
    // keeping it in the reply or passing it to the line hook; the reply then
    // holds its first and last lines alone. Lenient in the framing: only a
    // line with the reply's code and a blank (after any blanks) ends it, so
    // that a short or indented listing line does not. Strict in its bounds,
    // those of every listing rather than of a reply: a line is cut after
    // maxLine bytes, and more than maxBytes in the reply throw NetError
    // tooLong. Empty lines: off.
    using ListingLines = std::function<void(uint64_t reply, std::string_view line)>;
    void SetListingLines(ListingLines lines, size_t maxLine, int64_t maxBytes, std::string tooLong);

private:
    void AddLine(std::string_view line);

    // A line (without its line end) of a listing reply: the listing's, or
    // the reply's last.
    void ListingLine(std::string_view raw);

    std::string partial_;  // bytes of the line not yet ended
    size_t replyBytes_ = 0;  // bytes of the ended lines of the reply being read
    bool inReply_ = false;
    uint64_t replies_ = 0;  // replies begun
    ListingLines listingLines_;
    size_t maxListingLine_ = 0;
    int64_t maxListingBytes_ = 0;
    std::string listingTooLong_;
    bool inListing_ = false;  // the reply being read is a listing
    int64_t listingBytes_ = 0;
    FtpReply current_;
    std::deque<FtpReply> done_;
    std::function<void(const std::string&)> onLine_;
};

// The folder a 257 reply to PWD names, from the reply's first line: the
// quoted path, a doubled quote inside it standing for one quote, whatever
// follows the closing quote being commentary; or, where no quote opens the
// text, a text of one word. Empty (none) when that is not an absolute path
// ("/..."), when the quote is never closed, or when an unquoted text has a
// blank in it.
std::string FolderOfPwdReply(const FtpReply& reply);

// Every complete reply in bytes, in order (for the fuzzer and the tests).
// Throws as FtpReplyReader::Feed does.
std::vector<FtpReply> ParseReplies(std::string_view bytes);

}  // namespace kelvra

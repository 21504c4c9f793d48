#include "ftp/FtpReply.h"

#include <algorithm>
#include <cstring>

#include "text/Errors.h"
#include "text/Numbers.h"

namespace kelvra {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HasCode(std::string_view line) {
    return line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
}

int CodeOf(std::string_view line) {
    int code = 0;
    ParseDigits(line.substr(0, 3), code);  // HasCode(line) holds
    return code;
}

[[noreturn]] void ReplyTooLong(const char* what) {
    throw NetError(std::string("Reply longer than ") + what);
}

[[noreturn]] void LineTooLong() {
    throw NetError("Reply line longer than " + std::to_string(kMaxReplyLine) + " characters");
}

}  // namespace

std::string FtpReply::Text() const {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // Lines inside a multi-line reply often carry no code at all (free
        // text from the server's banner); those are kept whole. Only a line
        // that begins with this reply's own code loses the code and the one
        // character after it.
        // Lenient: the character after the code is dropped when it is the
        // usual blank or "-"; a careless "200ok" keeps its text whole.
        if (HasCode(line) && CodeOf(line) == code) {
            line.remove_prefix(3);
            if (!line.empty() && (line[0] == ' ' || line[0] == '-')) line.remove_prefix(1);
        }
        if (i > 0) text += '\n';
        text += line;
    }
    return text;
}

void FtpReplyReader::SetListingLines(ListingLines lines, size_t maxLine, int64_t maxBytes,
                                     std::string tooLong) {
    listingLines_ = std::move(lines);
    maxListingLine_ = maxLine;
    maxListingBytes_ = maxBytes;
    listingTooLong_ = std::move(tooLong);
}

void FtpReplyReader::Feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const char* lf = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
        if (inListing_) {
            // A listing's line: its bytes count against the listing's limit,
            // and only its first maxListingLine_ are kept.
            const size_t n = lf ? static_cast<size_t>(lf - bytes.data()) : bytes.size();
            listingBytes_ += static_cast<int64_t>(n + (lf ? 1 : 0));
            if (listingBytes_ > maxListingBytes_) throw NetError(listingTooLong_);
            const size_t keep = maxListingLine_ + 1;  // and the CR before LF
            if (partial_.size() < keep) partial_.append(bytes.substr(0, std::min(n, keep - partial_.size())));
            if (!lf) return;
            bytes.remove_prefix(n + 1);
            std::string_view line = partial_;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() > maxListingLine_) line = line.substr(0, maxListingLine_);
            ListingLine(line);
            partial_.clear();
            continue;
        }
        if (!lf) {
            partial_.append(bytes);
            // One more byte is allowed for the CR that may come before LF.
            if (partial_.size() > kMaxReplyLine + 1) LineTooLong();
            if (replyBytes_ + partial_.size() > kMaxReplyBytes) ReplyTooLong("1 MiB");
            return;
        }
        size_t n = static_cast<size_t>(lf - bytes.data());
        std::string_view line;
        if (partial_.empty()) {
            line = bytes.substr(0, n);
        } else {
            partial_.append(bytes.substr(0, n));
            line = partial_;
        }
        bytes.remove_prefix(n + 1);
        replyBytes_ += line.size() + 1;
        if (replyBytes_ > kMaxReplyBytes) ReplyTooLong("1 MiB");
        // Servers end lines with CR LF; a bare LF is accepted as well.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMaxReplyLine) LineTooLong();
        AddLine(line);
        partial_.clear();
    }
}

void FtpReplyReader::AddLine(std::string_view raw) {
    std::string_view line = Trim(raw);
    if (line.empty()) return;
    if (onLine_) onLine_(std::string(line));
    if (!inReply_) {
        if (!HasCode(line)) throw NetError("Invalid reply from the server: " + std::string(line));
        current_ = FtpReply{};
        current_.code = CodeOf(line);
        current_.number = ++replies_;
        current_.lines.emplace_back(line);
        // "123-" opens a multi-line reply. Anything else after the code (a
        // blank, nothing, or some other character from a careless server)
        // makes a one-line reply.
        if (line.size() >= 4 && line[3] == '-') {
            inReply_ = true;
            inListing_ = listingLines_ && current_.code >= 211 && current_.code <= 213;
            listingBytes_ = 0;
            return;
        }
        done_.push_back(std::move(current_));
        replyBytes_ = 0;
        return;
    }
    if (current_.lines.size() >= kMaxReplyLines) ReplyTooLong("1000 lines");
    current_.lines.emplace_back(line);
    // The reply ends at the line with the same code and a blank; a line
    // shorter than four characters ends it too (a bare "226" from servers
    // that drop the text), unless it is indented: FEAT lists one feature a
    // line after a blank, and some are three letters (proftpd's " CCC").
    const bool indented = !raw.empty() && IsBlank(raw.front());
    bool last = (line.size() < 4 && !indented) ||
                (HasCode(line) && CodeOf(line) == current_.code && line[3] == ' ');
    if (last) {
        inReply_ = false;
        inListing_ = false;
        done_.push_back(std::move(current_));
        replyBytes_ = 0;
    }
}

void FtpReplyReader::ListingLine(std::string_view raw) {
    const std::string_view line = Trim(raw);
    if (!(HasCode(line) && CodeOf(line) == current_.code && (line.size() == 3 || line[3] == ' '))) {
        listingLines_(current_.number, raw);
        return;
    }
    if (onLine_) onLine_(std::string(line));
    current_.lines.emplace_back(line);
    inReply_ = false;
    inListing_ = false;
    done_.push_back(std::move(current_));
    replyBytes_ = 0;
}

bool FtpReplyReader::Next(FtpReply& reply) {
    if (done_.empty()) return false;
    reply = std::move(done_.front());
    done_.pop_front();
    return true;
}

std::string FolderOfPwdReply(const FtpReply& reply) {
    FtpReply first = reply;
    first.lines.resize(std::min<size_t>(first.lines.size(), 1));
    const std::string whole = first.Text();
    const std::string_view text = Trim(whole);
    std::string folder;
    if (!text.empty() && text.front() == '"') {
        // Strict where a wrong folder would do harm: the path ends at the
        // first quote that is not doubled, and one never closed names no
        // folder (the walk must not run over a folder cut short). Lenient
        // in what follows it: servers add any commentary there
        // ("is the current directory", "created").
        size_t i = 1;
        for (;; ++i) {
            if (i >= text.size()) return {};
            if (text[i] != '"') {
                folder += text[i];
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                folder += '"';
                ++i;
            } else {
                break;
            }
        }
    } else {
        // Lenient: some servers leave the quotes out ("257 /home/me"). Then
        // only a text of one word is taken: with a blank in it, the path
        // can't be told from a comment after it.
        if (text.find_first_of(" \t") != std::string_view::npos) return {};
        folder = std::string(text);
    }
    if (folder.empty() || folder.front() != '/') return {};
    return folder;
}

std::vector<FtpReply> ParseReplies(std::string_view bytes) {
    FtpReplyReader reader;
    reader.Feed(bytes);
    std::vector<FtpReply> replies;
    for (FtpReply r; reader.Next(r);) replies.push_back(std::move(r));
    return replies;
}

}  // namespace kelvra

// Splits the bytes of an app-server stream into lines as they arrive. Each
// byte is searched for a line feed once, however long its line: searching the
// whole unfinished line again after every read made one long line cost its
// length squared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::app_server::transport::lines {

class LineSplitter {
public:
    // A line longer than `max_line_bytes` keeps its first `max_line_bytes`
    // bytes; the rest of it is dropped as it arrives.
    explicit LineSplitter(std::size_t max_line_bytes = std::numeric_limits<std::size_t>::max())
        : max_line_bytes_(max_line_bytes) {}

    void append(std::string_view bytes);
    // The oldest whole line without its line feed; nothing until one is whole.
    std::optional<std::string> next_line();
    // At the end of the stream, once next_line has none: the bytes of the
    // last line, which no line feed ended.
    std::string take_unfinished();
    // Bytes held: whole lines not yet taken and the unfinished line.
    std::size_t buffered_bytes() const { return buffer_.size() - start_; }

private:
    std::size_t max_line_bytes_;
    std::string buffer_;
    // Where the lines not yet taken begin.
    std::size_t start_ = 0;
    // Where the search for the next line feed goes on: everything between
    // start_ and here is known to hold none.
    std::size_t searched_ = 0;
    // The unfinished line reached its limit: drop bytes up to its line feed.
    bool dropping_ = false;
    // Length of the unfinished line so far (bytes after the last line feed appended).
    std::size_t unfinished_length_ = 0;
};

inline void LineSplitter::append(std::string_view bytes) {
    if (max_line_bytes_ == std::numeric_limits<std::size_t>::max()) {
        buffer_.append(bytes);
        return;
    }
    while (!bytes.empty()) {
        const std::size_t feed = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, feed);
        if (!dropping_) {
            const std::size_t kept = std::min(piece.size(), max_line_bytes_ - unfinished_length_);
            buffer_.append(piece.substr(0, kept));
            unfinished_length_ += kept;
            dropping_ = kept < piece.size();
        }
        if (feed == std::string_view::npos) return;
        buffer_.push_back('\n');
        unfinished_length_ = 0;
        dropping_ = false;
        bytes.remove_prefix(feed + 1);
    }
}

inline std::optional<std::string> LineSplitter::next_line() {
    const std::size_t feed = buffer_.find('\n', searched_);
    if (feed == std::string::npos) {
        // What is left is one unfinished line: move it to the front once, so
        // the taken lines before it do not pile up.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        searched_ = buffer_.size();
        return std::nullopt;
    }
    std::string line = buffer_.substr(start_, feed - start_);
    start_ = feed + 1;
    searched_ = start_;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = searched_ = 0;
    }
    return line;
}

inline std::string LineSplitter::take_unfinished() {
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = searched_ = unfinished_length_ = 0;
    dropping_ = false;
    return rest;
}

} // namespace tovalo::agents::codex::app_server::transport::lines

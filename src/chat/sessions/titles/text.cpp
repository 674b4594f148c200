/*
 * Turns messages and agent answers into short one-line titles. title_source_text() picks the text
 * to work from, local_title_from_first_message() makes a title from its first words, and
 * clean_generated_title() does the clean-up for both local and generated titles. The helpers pass
 * views into their input, so that input has to outlive them; the public functions return strings
 * of their own.
 */
#include "chat/sessions/titles/text.hpp"

#include "chat/session_messages/envelope/envelope.hpp"
#include "utils/text/unicode.hpp"

#include <vector>

namespace tovalo::chat::sessions::titles::text {

namespace {

using utils::text::is_blank;
using utils::text::trim;

// Lines split at "\n"; a "\r" before it belongs to no line.
std::optional<std::string_view> title_first_non_blank_line(std::string_view text) {
    while (true) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_blank(line)) return line;
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 1);
    }
}

// start is the byte offset of the word being read, or npos between words, so runs of whitespace
// give no empty words: "a  bc" yields "a" and "bc".
std::vector<std::string_view> title_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (const auto& c : utils::text::decode_lossy(text)) {
        if (utils::text::is_unicode_whitespace(c.cp)) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, c.offset - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = c.offset;
        }
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::string title_join(const std::vector<std::string_view>& words, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < words.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.append(words[i]);
    }
    return out;
}

// Compares single bytes. The sets passed in are ASCII, so no multi-byte UTF-8 character is ever
// cut apart.
std::string_view title_strip(std::string_view text, std::string_view set, bool front) {
    while (!text.empty() && set.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    while (front && !text.empty() && set.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    return text;
}

bool title_is_title_label(std::string_view label) {
    label = trim(label);
    constexpr std::string_view kLabel = "title";
    if (label.size() != kLabel.size()) return false;
    for (std::size_t i = 0; i < label.size(); ++i) {
        char c = label[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kLabel[i]) return false;
    }
    return true;
}

std::size_t title_char_count(std::string_view text) { return utils::text::decode_lossy(text).size(); }

} // namespace

// For a message from another session the title comes from the text inside the envelope, not from
// its header line.
std::string title_source_text(std::string_view message) {
    if (auto incoming = session_messages::envelope::incoming_session_message(std::nullopt, message)) {
        return std::move(incoming->message);
    }
    return std::string(trim(message));
}

// Looks at one line only: for "***" followed by "Fix bug", cleaning leaves nothing of the first
// line and the default title is used.
std::string local_title_from_first_message(std::string_view source) {
    const auto line = title_first_non_blank_line(source).value_or(std::string_view{});
    auto cleaned = clean_generated_title(title_join(title_words(line), 4));
    return cleaned ? std::move(*cleaned) : std::string(kFreshChatTitle);
}

std::optional<std::string> clean_generated_title(std::string_view raw) {
    auto line = title_first_non_blank_line(raw);
    if (!line) return std::nullopt;
    std::string_view text = title_strip(trim(*line), " \"#'*`", true);
    // Only the label "title" is dropped, in any letter case: "Title: Fix login" loses it, "Fix:
    // login" stays whole.
    if (const auto colon = text.find(':'); colon != std::string_view::npos && title_is_title_label(text.substr(0, colon))) {
        text.remove_prefix(colon + 1);
    }
    const auto words = title_words(trim(text));
    const std::string collapsed = title_join(words, words.size());
    // A second pass, because dropping the label can uncover more quotes. Title: "Fix login." has
    // become "Fix login. with its opening quote here; this strip removes the quote and the next
    // one the full stop.
    std::string_view result = title_strip(collapsed, " \"#'*-:`", true);
    result = trim(title_strip(result, " -.:", false));
    if (result.empty()) return std::nullopt;
    if (title_char_count(result) <= kMaxTitleChars) return std::string(result);

    const auto kept = title_words(result);
    std::string run;
    std::size_t run_chars = 0;
    for (const auto word : kept) {
        // Counts the joining space too: "Fix" takes 3 characters and "login" after it 6, making 9.
        const std::size_t added = title_char_count(word) + (run.empty() ? 0 : 1);
        if (run_chars + added > kMaxTitleChars) break;
        if (!run.empty()) run.push_back(' ');
        run.append(word);
        run_chars += added;
    }
    if (!run.empty()) return run;
    // Reached only when the first word alone is too long. It is cut at the byte offset of the
    // first character beyond the limit, which exists because the count was larger.
    const auto chars = utils::text::decode_lossy(result);
    return std::string(result.substr(0, chars[kMaxTitleChars].offset));
}

} // namespace tovalo::chat::sessions::titles::text

/*
 * Reads the text and images out of an item's "content" array and removes from the text the image
 * tags a row should not show. Attachment paths and tag paths go through the same normalization, so
 * two spellings of one path compare equal. Content that is absent or not an array gives no images
 * and an empty text. The two patterns are the only shared state and are constant once built.
 */
#include "agents/codex/history/timeline/items/thread_items/user_messages.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/history/string_field.hpp"
#include "chat/timeline/attachments/attachments.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace tovalo::agents::codex::history::timeline::items::thread_items::user_messages {

using chat::contracts::ChatTimelineAttachment;

namespace {

RE2::Options quiet_re2_options() {
    RE2::Options options;
    options.set_log_errors(false);
    return options;
}

// Both patterns are compiled once per process, on first use, and shared.
const RE2& windows_drive_re() {
    static const RE2 re(R"(^[A-Za-z]:[/\\])", quiet_re2_options());
    return re;
}

// Group 1 is the path between the quotes.
const RE2& attachment_image_tag_re() {
    // Case is ignored, and other attributes may stand before or after the path, so <IMAGE name=x
    // path='a.png'> matches with group 1 "a.png". A bare <image> has no path and never matches.
    static const RE2 re(R"((?is)<image\b[^>]*\bpath\s*=\s*["']([^"']+)["'][^>]*>)", quiet_re2_options());
    return re;
}

bool is_path_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// The needle must not be empty: an empty one is found at `pos` again and again, and the loop would
// not end.
std::string removed_all(std::string text, std::string_view needle) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const auto found = text.find(needle, pos);
        if (found == std::string::npos) break;
        out.append(text, pos, found - pos);
        pos = found + needle.size();
    }
    out.append(text, pos);
    return out;
}

} // namespace

// Backslashes are replaced before the "./" loop so that ".\" prefixes go too: "./.\img\a.png" in
// quotes becomes "././img/a.png" and then "img/a.png".
std::string normalize_path_token(std::string_view text) {
    std::string_view token = utils::text::trim(text);
    while (!token.empty() && is_path_quote(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_path_quote(token.back())) token.remove_suffix(1);
    std::string out(token);
    std::ranges::replace(out, '\\', '/');
    std::string_view rest = out;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    return std::string(rest);
}

std::vector<ChatTimelineAttachment> user_message_attachments_from_app_server_item(const nlohmann::json& item,
                                                                                  std::string_view entry_id) {
    std::vector<ChatTimelineAttachment> out;
    const nlohmann::json* content = app_server::json_members::member(item, "content");
    if (content == nullptr || !content->is_array()) return out;
    // The index counts skipped parts as well, so leaving one out does not renumber the rest: for a
    // text part followed by two images, the ids end in 1 and 2.
    for (std::size_t position = 0; position < content->size(); ++position) {
        const auto& part = (*content)[position];
        const auto type = string_field(part, "type");
        std::optional<std::string> source;
        if (type == "image") {
            source = string_field(part, "url");
        } else if (type == "localImage") {
            source = string_field(part, "path");
        }
        if (!source) continue;
        auto attachment = chat::timeline::attachments::build_image_attachment(
            *source, fmt::format("{}-attachment-{}", entry_id, position),
            chat::contracts::ChatTimelineAttachmentSource::File);
        if (attachment) out.push_back(std::move(*attachment));
    }
    return out;
}

std::string user_message_text(const nlohmann::json& item) {
    std::string out;
    const nlohmann::json* content = app_server::json_members::member(item, "content");
    if (content == nullptr || !content->is_array()) return out;
    // A flag rather than a test for empty output: a first part with empty text still counts, so ""
    // and "a" give a line feed followed by "a".
    bool first = true;
    for (const auto& part : *content) {
        const auto text = string_field(part, "text");
        if (!text) continue;
        if (!first) out.push_back('\n');
        out.append(*text);
        first = false;
    }
    return out;
}

std::string without_attachment_image_tags(std::string_view text,
                                          std::span<const ChatTimelineAttachment> attachments) {
    std::unordered_set<std::string> attachment_paths;
    for (const auto& attachment : attachments) {
        std::string path = normalize_path_token(attachment.path);
        if (!path.empty()) attachment_paths.insert(std::move(path));
    }

    const RE2& tag_re = attachment_image_tag_re();
    const re2::StringPiece subject(text.data(), text.size());
    std::array<re2::StringPiece, 2> groups;
    std::string kept;
    kept.reserve(text.size());
    // `copied` is the end of the last removed tag, `pos` the end of the last tag seen. A kept tag
    // moves only `pos`, so it is copied later along with the text around it.
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (pos < text.size() && tag_re.Match(subject, pos, text.size(), RE2::UNANCHORED, groups.data(), groups.size())) {
        // The groups are views into `text`, which makes this pointer difference an offset. In
        // a<image path="/x.png">b the tag spans 1 to 22, so "a" and "b" are kept.
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        const auto end = start + groups[0].size();
        const std::string path = normalize_path_token(std::string_view(groups[1].data(), groups[1].size()));
        // A path that normalizes to nothing, such as "./", keeps its tag. "C:\a.png" has become
        // "C:/a.png" by now and still fits the drive pattern.
        const bool removed = !path.empty() && (attachment_paths.contains(path) || path.starts_with('/') ||
                                               RE2::PartialMatch(path, windows_drive_re()));
        if (removed) {
            kept.append(text.substr(copied, start - copied));
            copied = end;
        }
        pos = end;
    }
    kept.append(text.substr(copied));
    // Runs after the loop on what is left, and matches these two lower-case spellings exactly,
    // unlike the pattern.
    return removed_all(removed_all(std::move(kept), "<image>"), "</image>");
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::user_messages

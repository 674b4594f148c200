/*
 * Brings a received file change into canonical form and words its row. Canonicalizing normalizes
 * the paths and then rewrites them in the diff's header lines, leaving the hunks alone. The
 * wording step takes both the received and the canonical change, since after a move the canonical
 * path is the new one and the old one survives only in the received change.
 */
#include "chat/presentation/timeline/patches/patch_blocks/file_change.hpp"

#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/content/files/path_resolver/path_syntax.hpp"
#include "chat/presentation/models/text/text.hpp"

#include <fmt/format.h>

namespace tovalo::chat::presentation::timeline::patches::patch_blocks {

namespace path_resolver = content::files::path_resolver;
using contracts::ChatFileChange;
using Type = contracts::ChatFileChangeKind::Type;
using models::blocks::ChatPresentationTextStyle;

namespace {

// The search resumes behind the inserted text, so a replacement that contains the searched text
// ends: "a" to "aa" turns "a-a" into "aa-aa". An empty search text would match at every position,
// hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

path_resolver::DisplayPathRoots display_roots(const std::optional<std::string>& workspace) {
    return {workspace, path_resolver::home_directory()};
}

} // namespace

std::optional<std::string> normalized_tracked_path(std::string_view path, const std::optional<std::string>& workspace) {
    if (!path_resolver::looks_like_tracked_path(path)) return std::nullopt;
    std::string normalized = path_resolver::normalize_diff_path(path, workspace);
    if (normalized.empty()) return std::nullopt;
    return normalized;
}

ChatFileChange canonicalize_file_change(const ChatFileChange& change, std::string_view normalized_path,
                                        const std::optional<std::string>& workspace) {
    ChatFileChange canonical;
    canonical.kind.type = change.kind.type;
    std::optional<std::string> normalized_move;
    // Only an update keeps a move path; on an add or a delete it is dropped.
    if (change.kind.type == Type::Update && change.kind.move_path) {
        normalized_move = normalized_tracked_path(*change.kind.move_path, workspace);
        canonical.kind.move_path = normalized_move;
    }
    canonical.path = std::string(normalized_path);

    std::vector<std::pair<std::string, std::string>> replacements;
    // A path that does not normalize, or is already normal, adds no pair. With no pairs at all the
    // diff is copied without being scanned.
    const auto add_pair = [&](const std::string& received, const std::optional<std::string>& normalized) {
        if (normalized && *normalized != received) replacements.emplace_back(received, *normalized);
    };
    // The old path's pair comes first. Pairs are applied in this order to the same line, so the
    // second one works on the result of the first.
    add_pair(change.path, normalized_tracked_path(change.path, workspace));
    if (change.kind.type == Type::Update && change.kind.move_path) add_pair(*change.kind.move_path, normalized_move);
    canonical.diff = replacements.empty() ? change.diff : diff_with_canonical_header(change.diff, replacements);
    canonical.initial_modified_line_number = change.initial_modified_line_number;
    return canonical;
}

std::string diff_with_canonical_header(std::string_view diff,
                                       const std::vector<std::pair<std::string, std::string>>& replacements) {
    std::string out;
    out.reserve(diff.size());
    bool in_header = true;
    std::size_t start = 0;
    while (true) {
        const auto end = diff.find('\n', start);
        // The last piece runs to the end of the text and gets no line feed, so a diff ends just as
        // it came. A carriage return stays inside its piece.
        std::string_view piece = diff.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The header ends for good at the first hunk. Without this flag a removed line "-- x",
        // which stands in the diff as "--- x", would be taken for a header line and rewritten.
        if (in_header && piece.size() >= 2 && piece.starts_with("@@")) in_header = false;
        if (in_header && (piece.starts_with("diff --git ") || piece.starts_with("--- ") || piece.starts_with("+++ "))) {
            std::string line(piece);
            for (const auto& [received, normalized] : replacements) replace_all(line, received, normalized);
            out += line;
        } else {
            out += piece;
        }
        if (end == std::string_view::npos) break;
        out.push_back('\n');
        start = end + 1;
    }
    return out;
}

FileChangeText file_change_text(const ChatFileChange& received, const ChatFileChange& canonical,
                                const std::optional<std::string>& workspace) {
    const auto roots = display_roots(workspace);
    FileChangeText text;
    text.name = models::text::basename(canonical.path);
    if (canonical.kind.type == Type::Update && canonical.kind.move_path) {
        text.title = fmt::format("Renamed {}", text.name);
        // An old path that does not normalize is shown as received.
        const std::string old_path = normalized_tracked_path(received.path, workspace).value_or(received.path);
        const auto old_folder = path_resolver::display_folder(old_path, roots);
        const auto new_folder = path_resolver::display_folder(*canonical.kind.move_path, roots);
        // A rename within one folder shows the names, such as "a.cpp → b.cpp"; a move between
        // folders shows the folders, with "./" for a path that has none to display.
        if (old_folder == new_folder) {
            text.subtitle = fmt::format("{} → {}", models::text::basename(old_path), text.name);
            text.subtitle_style = ChatPresentationTextStyle::Plaintext;
        } else {
            text.subtitle = fmt::format("{} → {}", old_folder.value_or("./"), new_folder.value_or("./"));
            text.subtitle_style = ChatPresentationTextStyle::Path;
        }
        return text;
    }
    // An update whose move path was dropped during canonicalizing ends up here and reads "Edited".
    const char* verb = canonical.kind.type == Type::Add ? "Created" : canonical.kind.type == Type::Delete ? "Deleted"
                                                                                                        : "Edited";
    text.title = fmt::format("{} {}", verb, text.name);
    text.subtitle = path_resolver::display_folder(canonical.path, roots);
    text.subtitle_style = text.subtitle ? ChatPresentationTextStyle::Path : ChatPresentationTextStyle::Plaintext;
    return text;
}

} // namespace tovalo::chat::presentation::timeline::patches::patch_blocks

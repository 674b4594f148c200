/*
 * Gathers the files an activity changed by reading its details text twice, first for diff headers
 * and then line by line for Git status lines. Both passes add to one list and share one set of
 * seen paths, so the diff pass has to run first for its verb to win. The joined list is resolved
 * against the workspace at the end. Two small converters then turn a finished reference into the
 * file reference that the presentation shows and into the action that opens it.
 */
#include "chat/presentation/content/files/file_refs/updated_file_ref.hpp"

#include "chat/presentation/content/files/file_refs/detail_text.hpp"
#include "chat/presentation/content/files/file_refs/reference_collection.hpp"
#include "chat/presentation/models/text/text.hpp"
#include "platform/regex/regex.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::chat::presentation::content::files::file_refs {

using platform::regex::Regex;

namespace {

// Built on the first call and kept. The (?m) flag lets ^ and $ match at every line of the text, so
// one search finds all headers: "diff --git a/x.cpp b/y.cpp" gives the groups "x.cpp" and "y.cpp".
const Regex& diff_git_pattern() {
    static const Regex pattern = Regex::expect(R"((?m)^diff --git a/(.+?) b/(.+)$)", "valid diff git regex");
    return pattern;
}

} // namespace

std::vector<UpdatedFileRef> extract_updated_file_refs_from_activity_details(
    const std::optional<std::string>& details, const path_resolver::DisplayPathRoots& workspace) {
    if (!details || utils::text::is_blank(*details)) return {};
    const std::string text = readable_detail_text(*details);

    std::vector<UpdatedFileRef> references;
    SeenPaths seen;
    for (const auto& match : diff_git_pattern().find_all(text)) {
        // Group 2 is the path after the change, so a renamed file is listed under its new name.
        const auto path = match.group(2) ? match.group(2) : match.group(1);
        push_updated_file_ref(references, seen, FileUpdateVerb::Edited, utils::text::trim(*path), workspace);
    }

    const Regex& status_line = status_line_pattern();
    // The numbers are looked up once by group name, which relies on the pattern defining all three
    // names.
    static const std::size_t short_group = *status_line.group_number("short");
    static const std::size_t name_group = *status_line.group_number("name");
    static const std::size_t path_group = *status_line.group_number("path");
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto newline = text.find('\n', start);
        const std::size_t end = newline == std::string::npos ? text.size() : newline;
        std::string_view line = std::string_view(text).substr(start, end - start);
        // Steps past the newline. When the text ends in one, start equals text.size(), which
        // substr still accepts, and the empty last line is skipped.
        start = end + 1;
        if (!utils::text::is_blank(line)) {
            if (const auto match = match_status_line(line)) {
                // The short code goes before the long name, and a line with neither counts as "M".
                const std::string_view status = match->group(short_group).value_or(
                    match->group(name_group).value_or(std::string_view("M")));
                std::string_view path = utils::text::trim(match->group(path_group).value_or(std::string_view()));
                // For a rename such as "old.cpp -> new.cpp" only the part after the last arrow
                // stays; 4 is the length of " -> ".
                if (const auto arrow = path.rfind(" -> "); arrow != std::string_view::npos) {
                    path = utils::text::trim(path.substr(arrow + 4));
                }
                if (!path.empty()) push_updated_file_ref(references, seen, status_to_verb(status), path, workspace);
            }
        }
        if (newline == std::string::npos) break;
    }
    return resolve_existing_updated_file_refs(std::move(references), workspace);
}

models::blocks::ChatPresentationFileReference to_presentation_reference(const UpdatedFileRef& reference,
                                                                        const path_resolver::DisplayPathRoots& roots) {
    models::blocks::ChatPresentationFileReference out;
    out.path = reference.path;
    out.name = models::text::basename(reference.path);
    out.display_folder = path_resolver::display_folder(reference.path, roots);
    out.line_number = reference.line_number;
    out.column_number = reference.column_number;
    out.end_line_number = reference.end_line_number;
    out.end_column_number = reference.end_column_number;
    return out;
}

timeline::actions::ChatPresentationAction to_presentation_action(const UpdatedFileRef& reference,
                                                                 const path_resolver::DisplayPathRoots& roots) {
    return timeline::actions::ChatPresentationAction{to_presentation_reference(reference, roots)};
}

} // namespace tovalo::chat::presentation::content::files::file_refs

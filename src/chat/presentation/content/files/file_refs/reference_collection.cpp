/*
 * Collects file references from text, details and commands, and narrows them to the workspace. The
 * push functions add to a list and a SeenPaths set that the caller passes together through
 * successive calls; both must stay in step, as the set decides whether a path is new and the list
 * holds its entry. Candidates are parsed into a path and location, then turned into references
 * lexically or by looking up the file. The resolve functions run last and build a new list with a
 * new set, since paths can change there.
 */
#include "chat/presentation/content/files/file_refs/reference_collection.hpp"

#include "chat/presentation/activity/filtering/path_extraction.hpp"
#include "chat/presentation/content/files/file_refs/command_reader.hpp"
#include "chat/presentation/content/files/file_refs/detail_text.hpp"
#include "chat/presentation/content/files/path_resolver/path_syntax.hpp"
#include "chat/presentation/models/text/text.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/embedded_ranges.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>

namespace tovalo::chat::presentation::content::files::file_refs {

using path_resolver::WorkspacePathResolver;

namespace {

bool has_location(const ChatPresentationFileReference& reference) {
    return reference.line_number || reference.column_number || reference.end_line_number ||
           reference.end_column_number;
}

// Copies all four fields, empty ones included, so a location is never mixed from two sources.
void copy_location(ChatPresentationFileReference& to, const ChatPresentationFileReference& from) {
    to.line_number = from.line_number;
    to.column_number = from.column_number;
    to.end_line_number = from.end_line_number;
    to.end_column_number = from.end_column_number;
}

// The name and folder are taken from the path before it is moved into the reference.
ChatPresentationFileReference reference_at(std::string path, const ParsedPathLocation& location,
                                           const DisplayPathRoots& roots) {
    ChatPresentationFileReference reference;
    reference.name = models::text::basename(path);
    reference.display_folder = path_resolver::display_folder(path, roots);
    reference.path = std::move(path);
    reference.line_number = location.line;
    reference.column_number = location.column;
    reference.end_line_number = location.end_line;
    reference.end_column_number = location.end_column;
    return reference;
}

std::optional<WorkspacePathResolver> resolver_of(const DisplayPathRoots& workspace) {
    return WorkspacePathResolver::from_project_directory(workspace.project_root, workspace.home);
}

} // namespace

// The path is tested as it was written, before normalisation, and must still be non-empty
// afterwards. The disk is not consulted here, so the file need not exist.
std::optional<ChatPresentationFileReference> canonical_file_reference(const ParsedPathLocation& location,
                                                                      const DisplayPathRoots& workspace) {
    if (!path_resolver::looks_like_tracked_path(location.path)) return std::nullopt;
    std::string path = path_resolver::normalize_diff_path(location.path, workspace.project_root);
    if (path.empty()) return std::nullopt;
    return reference_at(std::move(path), location, workspace);
}

// Applies no looks_like_tracked_path test: that the resolver finds a file is enough, so a word
// with an unusual name can still become a reference.
std::optional<ChatPresentationFileReference> resolved_file_reference(const WorkspacePathResolver& resolver,
                                                                     const ParsedPathLocation& location,
                                                                     const DisplayPathRoots& workspace) {
    auto path = resolver.resolve_existing_file_path(location.path);
    if (!path) return std::nullopt;
    return reference_at(std::move(*path), location, workspace);
}

ChatPresentationFileReference moved_to(ChatPresentationFileReference reference, std::string new_path,
                                       const DisplayPathRoots& roots) {
    reference.name = models::text::basename(new_path);
    reference.display_folder = path_resolver::display_folder(new_path, roots);
    reference.path = std::move(new_path);
    return reference;
}

void push_unique_file_reference(std::vector<ChatPresentationFileReference>& references, SeenPaths& seen,
                                ChatPresentationFileReference reference) {
    if (seen.insert(reference.path).second) {
        references.push_back(std::move(reference));
        return;
    }
    const auto first = std::find_if(references.begin(), references.end(),
                                    [&](const ChatPresentationFileReference& r) { return r.path == reference.path; });
    // The end test covers a path that is in the set but not in the list; such a reference is
    // dropped.
    if (first != references.end() && !has_location(*first) && has_location(reference)) {
        copy_location(*first, reference);
    }
}

// Each candidate goes through parse_path_location, so a location written with the path ends up in
// the reference's fields and not in the path by which repeats are recognised.
void push_text_file_references(std::vector<ChatPresentationFileReference>& references, SeenPaths& seen,
                               const std::optional<std::string>& text, const DisplayPathRoots& workspace) {
    if (!text || utils::text::is_blank(*text)) return;
    for (const std::string& candidate : activity::filtering::extract_unique_paths(
             utils::text::trim(*text), activity::filtering::normalize_path_location_candidate)) {
        if (auto reference = canonical_file_reference(path_resolver::parse_path_location(candidate), workspace)) {
            push_unique_file_reference(references, seen, std::move(*reference));
        }
    }
}

// The text is decoded first, because the status test and the diff filter both depend on its real
// line breaks and on the first line's indentation. If the diffs were all there was, the remaining
// text is blank and push_text_file_references adds nothing.
void push_detail_file_references(std::vector<ChatPresentationFileReference>& references, SeenPaths& seen,
                                 const std::optional<std::string>& detail, const DisplayPathRoots& workspace) {
    if (!detail || utils::text::is_blank(*detail)) return;
    const std::string text = readable_detail_text(*detail);
    if (contains_only_status_lines(text)) return;
    push_text_file_references(references, seen, detail_text_outside_diffs(text), workspace);
}

void push_command_file_references(std::vector<ChatPresentationFileReference>& references, SeenPaths& seen,
                                  const std::optional<std::string>& command, const DisplayPathRoots& workspace) {
    if (!command || utils::text::is_blank(*command)) return;
    const std::string_view trimmed = utils::text::trim(*command);
    const auto reads = command_file_read_references(trimmed, workspace);
    const auto resolver = resolver_of(workspace);
    for (const std::string& argument : syntax::shell::embedded_ranges::shell_file_arguments(trimmed)) {
        const auto location = path_resolver::parse_path_location(argument);
        // This is the same choice that command_file_read_references makes from the same roots, so
        // the paths on both sides have the same form and can be compared as strings below.
        auto reference = resolver ? resolved_file_reference(*resolver, location, workspace)
                                  : canonical_file_reference(location, workspace);
        if (!reference) continue;
        // A location written with the word itself takes precedence over the one from the read
        // reference.
        if (!has_location(*reference)) {
            const auto read = std::find_if(reads.begin(), reads.end(), [&](const ChatPresentationFileReference& r) {
                return r.path == reference->path;
            });
            if (read != reads.end() && has_location(*read)) copy_location(*reference, *read);
        }
        push_unique_file_reference(references, seen, std::move(*reference));
    }
}

// Two entries with different paths may resolve to the same file. The new set merges them: the
// earlier one keeps its place and, if it has no location, takes the later one's.
std::vector<ChatPresentationFileReference> resolve_existing_file_references(
    std::vector<ChatPresentationFileReference> references, const DisplayPathRoots& workspace) {
    if (!workspace.project_root) return references;
    const auto resolver = resolver_of(workspace);
    if (!resolver) return {};
    std::vector<ChatPresentationFileReference> resolved;
    SeenPaths seen;
    for (auto& reference : references) {
        auto path = resolver->resolve_existing_file_path(reference.path);
        if (!path) continue;
        push_unique_file_reference(resolved, seen, moved_to(std::move(reference), std::move(*path), workspace));
    }
    return resolved;
}

// The first report of a path fixes its verb and location, and later ones are dropped whole; unlike
// push_unique_file_reference, nothing is filled in afterwards. Repeats are detected on the
// normalised path, so different spellings that normalise alike count as one.
void push_updated_file_ref(std::vector<UpdatedFileRef>& references, SeenPaths& seen, FileUpdateVerb verb,
                           std::string_view text, const DisplayPathRoots& workspace) {
    const auto location = path_resolver::parse_path_location(text);
    if (!path_resolver::looks_like_tracked_path(location.path)) return;
    std::string path = path_resolver::normalize_diff_path(location.path, workspace.project_root);
    // The set receives a copy, so the path can still be moved into the entry below.
    if (path.empty() || !seen.insert(path).second) return;
    references.push_back(UpdatedFileRef{std::move(path), location.line, location.column, location.end_line,
                                        location.end_column, verb});
}

std::vector<UpdatedFileRef> resolve_existing_updated_file_refs(std::vector<UpdatedFileRef> references,
                                                               const DisplayPathRoots& workspace) {
    if (!workspace.project_root) return references;
    const auto resolver = resolver_of(workspace);
    if (!resolver) return {};
    std::vector<UpdatedFileRef> resolved;
    SeenPaths seen;
    for (auto& reference : references) {
        auto path = resolver->normalize_workspace_file_path(reference.path);
        // A path the resolver rejects is skipped before it reaches the set. Of several that
        // normalise to one path, the first stays with its verb.
        if (!path || !seen.insert(*path).second) continue;
        reference.path = std::move(*path);
        resolved.push_back(std::move(reference));
    }
    return resolved;
}

} // namespace tovalo::chat::presentation::content::files::file_refs

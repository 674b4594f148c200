// Collecting an activity's file references: from free text, from detail text
// (diffs and status listings left out), from a shell command's file words;
// each path once, the first reference of a path keeping its place; finally
// only files that exist in the workspace. The same for updated files.
//
// `workspace.project_root` is the session's project directory as stored and
// `workspace.home` the home shown as "~" (and guarded against as a workspace);
// a resolver is made from them afresh wherever files are looked up.
#pragma once

#include "chat/presentation/content/files/file_refs/updated_file_ref.hpp"
#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/content/files/path_resolver/link_types.hpp"
#include "chat/presentation/content/files/path_resolver/workspace_path_resolver.hpp"
#include "chat/presentation/models/blocks/file_reference.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tovalo::chat::presentation::content::files::file_refs {

using models::blocks::ChatPresentationFileReference;
using path_resolver::DisplayPathRoots;
using path_resolver::ParsedPathLocation;

// The paths already collected in one run; every reference in the list that
// travels with it has its path in it.
using SeenPaths = std::unordered_set<std::string>;

// Lexical: the location's path normalised against the project root; none
// unless it looks like a tracked path and something is left.
std::optional<ChatPresentationFileReference> canonical_file_reference(const ParsedPathLocation& location,
                                                                      const DisplayPathRoots& workspace);

// An existing file of the workspace (or outside it, in canonical form) with
// the location's fields; none when no file is there.
std::optional<ChatPresentationFileReference> resolved_file_reference(
    const path_resolver::WorkspacePathResolver& resolver, const ParsedPathLocation& location,
    const DisplayPathRoots& workspace);

// The reference at a new path: its name and folder follow, the location stays.
ChatPresentationFileReference moved_to(ChatPresentationFileReference reference, std::string new_path,
                                       const DisplayPathRoots& roots);

// A new path is appended; a known one only gives its location to the first
// reference of that path when that one has none.
void push_unique_file_reference(std::vector<ChatPresentationFileReference>& references, SeenPaths& seen,
                                ChatPresentationFileReference reference);

void push_text_file_references(std::vector<ChatPresentationFileReference>& references, SeenPaths& seen,
                               const std::optional<std::string>& text, const DisplayPathRoots& workspace);

// Skips texts that are only Git status lines and the diffs inside a text.
void push_detail_file_references(std::vector<ChatPresentationFileReference>& references, SeenPaths& seen,
                                 const std::optional<std::string>& detail, const DisplayPathRoots& workspace);

// The command's file words; a word without a location borrows the one of the
// read reference with the same path (the printed sed range).
void push_command_file_references(std::vector<ChatPresentationFileReference>& references, SeenPaths& seen,
                                  const std::optional<std::string>& command, const DisplayPathRoots& workspace);

// No project root: unchanged. A refused one: empty. Otherwise the existing
// files only, at their resolved paths, each once.
std::vector<ChatPresentationFileReference> resolve_existing_file_references(
    std::vector<ChatPresentationFileReference> references, const DisplayPathRoots& workspace);

void push_updated_file_ref(std::vector<UpdatedFileRef>& references, SeenPaths& seen, FileUpdateVerb verb,
                           std::string_view text, const DisplayPathRoots& workspace);

// No project root: unchanged. A refused one: empty. Otherwise the paths inside
// the workspace (lexically; deleted files stay), each once.
std::vector<UpdatedFileRef> resolve_existing_updated_file_refs(std::vector<UpdatedFileRef> references,
                                                               const DisplayPathRoots& workspace);

} // namespace tovalo::chat::presentation::content::files::file_refs

// App links into the workspace: "zel-file://open?path=...&line=..." for files
// and "zel-dir://open?path=..." for folders, the query form-encoded. The web
// interface opens them inside the app.
#pragma once

#include "chat/presentation/content/files/path_resolver/link_types.hpp"
#include "chat/presentation/content/files/path_resolver/workspace_path_resolver.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::chat::presentation::content::files::inline_links {

// `resolved` is the workspace-relative path and whether it is a folder. A
// folder gets "path" only; a file "path", then "line", "column", "endLine"
// and "endColumn" for each part of the location that is present.
std::string build_exact_link_href(const std::pair<std::string, bool>& resolved,
                                  const path_resolver::ParsedPathLocation& location);

// The app link of a link destination that names an existing workspace file
// or folder; none for web addresses and anything that does not resolve.
std::optional<std::string> build_workspace_link_href(std::string_view destination,
                                                     const path_resolver::WorkspacePathResolver& resolver);

// "[token](href)" for a code span's text that names an existing workspace
// file or folder; the token keeps its line suffix.
std::optional<std::string> rewrite_existing_path_token(std::string_view token,
                                                       const path_resolver::WorkspacePathResolver& resolver);

// The workspace path a link destination names, existing or not, as text for a
// code span ("src/new.rs:3"): none for web addresses, names without a file
// extension, and paths outside the workspace.
std::optional<std::string> proposed_workspace_file_code(std::string_view destination,
                                                        const path_resolver::WorkspacePathResolver& resolver);

// Whether a link's label names its destination: the same path, or its base
// name, ignoring case, surrounding white space and backticks.
bool markdown_label_identifies_link_destination(std::string_view label, std::string_view destination);

} // namespace tovalo::chat::presentation::content::files::inline_links

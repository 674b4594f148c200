// Walks over the document folders under the documents root (root / session /
// document), which the explainer videos share, and the start-up sweep of the
// folders that never got a published revision.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace tovalo::services::agent_tools::html_document::storage {

// The entries of `directory` that are directories themselves (a symbolic link
// is not followed), in listing order. A directory that cannot be listed has
// none; an entry that cannot be read is skipped.
std::vector<std::filesystem::path> subfolders(const std::filesystem::path& directory);

// Removes every document folder without "metadata.json" that no job holds,
// after completing a first publication that a crash interrupted. Failures are
// logged per folder and never stop the sweep. The number of folders removed.
std::size_t remove_unpublished_documents(const std::filesystem::path& root);

} // namespace tovalo::services::agent_tools::html_document::storage

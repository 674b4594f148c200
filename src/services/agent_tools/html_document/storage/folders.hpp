// Walks over the document folders under the documents root (root / session /
// document), which the explainer videos share: the listing of the published
// explainer documents and the start-up sweep of the folders that never got a
// published revision.
#pragma once

#include "services/agent_tools/html_document/storage/saved_explainer.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

namespace tovalo::services::agent_tools::html_document::storage {

// The entries of `directory` that are directories themselves (a symbolic link
// is not followed), in listing order. A directory that cannot be listed has
// none; an entry that cannot be read is skipped.
std::vector<std::filesystem::path> subfolders(const std::filesystem::path& directory);

// Every published document that explains something, with its last revision's
// title and time, in listing order. Reads without claims or settling: a folder
// in the middle of a publication shows its last complete metadata. Folders
// whose metadata does not read are left out silently.
std::vector<SavedExplainer> saved_explainers(const std::filesystem::path& root);

// Removes every document folder without "metadata.json" that no job holds,
// after completing a first publication that a crash interrupted. Failures are
// logged per folder and never stop the sweep. The number of folders removed.
std::size_t remove_unpublished_documents(const std::filesystem::path& root);

#ifdef TOVALO_TEST_SEAMS
// Called with each folder the sweep found without "metadata.json", before it
// claims the folder: a test acts there as a job that publishes meanwhile.
using SweepHookForTests = std::function<void(const std::filesystem::path& folder)>;
void set_sweep_hook_for_tests(SweepHookForTests hook);
#endif

} // namespace tovalo::services::agent_tools::html_document::storage

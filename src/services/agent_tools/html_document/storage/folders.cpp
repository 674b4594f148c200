/*
 * Walks the tree two levels deep, once to list and once to delete. The listing only reads, turning
 * a folder's metadata into an entry without claiming it. The sweep takes one folder at a time:
 * look for metadata, claim, settle a recorded publication, look again, and only then delete. The
 * first look spares published folders a claim, but its answer can go stale; the second is made
 * under the claim and decides. A failed check leaves the folder in place.
 */
#include "services/agent_tools/html_document/storage/folders.hpp"

#include "platform/log/log.hpp"
#include "services/agent_tools/html_document/storage/drafts.hpp"
#include "services/agent_tools/html_document/storage/metadata.hpp"
#include "services/agent_tools/worker_core/saved/publication.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"
#include "utils/dates/parsing.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <expected>
#include <mutex>
#include <string>
#include <system_error>

namespace tovalo::services::agent_tools::html_document::storage {

namespace fs = std::filesystem;
namespace publication = worker_core::saved::publication;

namespace {

constexpr std::string_view kSweepLogTarget = "tovalo::services::agent_tools::html_document::storage";

#ifdef TOVALO_TEST_SEAMS
std::mutex& sweep_hook_mutex() {
    static std::mutex mutex;
    return mutex;
}
SweepHookForTests& sweep_hook_slot() {
    static SweepHookForTests hook;
    return hook;
}
#endif

// Copies the hook under the lock and calls it after the lock is released, so a hook that calls
// set_sweep_hook_for_tests does not deadlock on the same mutex.
void before_claim([[maybe_unused]] const fs::path& folder) {
#ifdef TOVALO_TEST_SEAMS
    SweepHookForTests hook;
    {
        std::lock_guard lock(sweep_hook_mutex());
        hook = sweep_hook_slot();
    }
    if (hook) hook(folder);
#endif
}

void warn_unchecked(const fs::path& folder, std::string_view error) {
    LOG_WARN(kSweepLogTarget, "Could not check an unpublished HTML document folder folder={} error={}",
             folder.string(), error);
}

// Whether "metadata.json" is there (of any kind: the folder is then published).
std::expected<bool, std::string> has_metadata(const fs::path& folder) {
    const fs::path path = folder / publication::kMetadataFile;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A missing file can come back as not_found with `ec` set as well, so `ec` alone is no
    // failure. Other errors, such as denied access, must be passed on: read as "absent" they would
    // let the sweep delete a published folder.
    if (ec && status.type() != fs::file_type::not_found) {
        return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
    }
    return status.type() != fs::file_type::not_found;
}

// A name inside the folder, never a path that leads out of it.
bool is_plain_file_name(const std::string& name) {
    // "index.html" passes; "../index.html" fails on its slash and ".." by name.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One folder of the listing; the first thing that is missing or does not read gives none, so the
// caller simply skips it.
std::optional<SavedExplainer> saved_explainer(const fs::path& session, const fs::path& folder) {
    auto text = read_metadata_file(folder);
    if (!text) return std::nullopt;
    auto metadata = read_metadata(*text);
    if (!metadata || !metadata->explains || metadata->revisions.empty()) return std::nullopt;
    if (!is_plain_file_name(metadata->html_file)) return std::nullopt;
    // Refers into `metadata->revisions`, so the moves below may take other members but not the
    // revisions.
    const DocumentRevision& last = metadata->revisions.back();
    SavedExplainer explainer;
    explainer.document_id = std::move(metadata->document_id);
    explainer.session_id = worker_core::saved::folder_name(session).value_or(std::string());
    explainer.path = utils::text::from_utf8_lossy((folder / metadata->html_file).string());
    explainer.title = last.title;
    explainer.explains = std::move(*metadata->explains);
    explainer.saved_at_ms = utils::dates::parse_rfc3339_millis(last.saved_at).value_or(0);
    return explainer;
}

// One folder of the sweep; true when it was removed.
bool sweep_folder(const fs::path& folder) {
    // An error is handled apart from "no metadata": only a definite absence may lead on to the
    // deletion.
    auto published = has_metadata(folder);
    if (!published) {
        warn_unchecked(folder, published.error());
        return false;
    }
    if (*published) return false;
    before_claim(folder);
    // A running job holds its folder: it is passed by, never removed under it.
    auto claim = worker_core::saved::FolderInUse::take(folder.filename().string());
    // The claim is taken by the folder's name alone and lives until this function returns, so it
    // also covers the deletion below.
    if (!claim) return false;
    auto recorded = publication::recorded_file(folder);
    if (!recorded) {
        warn_unchecked(folder, recorded.error().detail());
        return false;
    }
    // No recorded file means there is nothing to settle, and the folder goes straight to the
    // second look.
    if (*recorded) {
        auto settled = publication::settle(folder, std::string(kDraftFile), **recorded);
        if (!settled) {
            warn_unchecked(folder, settled.error().detail());
            return false;
        }
    }
    // Looked at again under the claim: settling may have completed a first
    // publication cut short by a crash, and a job may have published the
    // folder and let go of it since the first look.
    published = has_metadata(folder);
    if (!published) {
        warn_unchecked(folder, published.error());
        return false;
    }
    if (*published) return false;
    std::error_code ec;
    // A removal that fails halfway is not counted. As the folder still has no "metadata.json", a
    // later sweep finds it again.
    fs::remove_all(folder, ec);
    if (ec) {
        warn_unchecked(folder, ec.message());
        return false;
    }
    return true;
}

} // namespace

std::vector<fs::path> subfolders(const fs::path& directory) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return folders;
    // An error while advancing ends the loop and keeps the folders found so far.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Has its own error code, so one unreadable entry does not end the walk through `ec`.
        if (it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec) folders.push_back(it->path());
    }
    return folders;
}

std::vector<SavedExplainer> saved_explainers(const fs::path& root) {
    std::vector<SavedExplainer> explainers;
    for (const fs::path& session : subfolders(root)) {
        for (const fs::path& folder : subfolders(session)) {
            if (auto explainer = saved_explainer(session, folder)) explainers.push_back(std::move(*explainer));
        }
    }
    return explainers;
}

#ifdef TOVALO_TEST_SEAMS
// An empty function switches the hook off, as before_claim tests it before the call.
void set_sweep_hook_for_tests(SweepHookForTests hook) {
    std::lock_guard lock(sweep_hook_mutex());
    sweep_hook_slot() = std::move(hook);
}
#endif

std::size_t remove_unpublished_documents(const fs::path& root) {
    std::size_t removed = 0;
    for (const fs::path& session : subfolders(root)) {
        // The list is complete before the first folder is removed, so deleting never disturbs an
        // open directory iterator.
        for (const fs::path& folder : subfolders(session)) {
            if (sweep_folder(folder)) ++removed;
        }
    }
    return removed;
}

} // namespace tovalo::services::agent_tools::html_document::storage

/*
 * Applies a patch's three field entries to the session in a fixed order, stopping at the first one
 * refused. A missing entry matches neither the null test nor the text test, so its field stays as
 * it was. Null is a refusal for the name and directory but a real value for the prompt, which it
 * empties.
 */
#include "commands/project/sessions/patch/session_patch.hpp"

#include "utils/content/hashing.hpp"
#include "utils/dates/formatting.hpp"
#include "utils/paths/operations.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::commands::project::sessions::patch::session_patch {

namespace {

using patch_models::PatchNull;

AppError cannot_be_cleared(std::string_view key) {
    return AppError::invalid_argument(fmt::format("{} cannot be cleared", key));
}

} // namespace

Result<void> apply_session_patch(runtime::Session& session, patch_models::SessionUpdatePatch patch) {
    if (std::holds_alternative<PatchNull>(patch.name)) return Err(cannot_be_cleared("name"));
    if (auto* name = std::get_if<std::string>(&patch.name)) {
        session.name = std::move(*name);
        session.title_source = runtime::SessionTitleSource::User;
    }
    if (std::holds_alternative<PatchNull>(patch.project_directory)) return Err(cannot_be_cleared("projectDirectory"));
    if (auto* directory = std::get_if<std::string>(&patch.project_directory)) {
        auto normalized = utils::paths::normalize_project_directory_for_identity(*directory);
        if (!normalized) return Err(AppError::validation_error("projectDirectory is required"));
        // Hash and directory change together, since the POSIX project lookup selects by this hash.
        // The hash comes first because the next line moves the text away.
        session.project_hash = utils::content::hash_string(*normalized);
        session.project_directory = std::move(*normalized);
    }
    if (std::holds_alternative<PatchNull>(patch.video_analysis_prompt)) {
        session.video_analysis_prompt.reset();
    } else if (auto* prompt = std::get_if<std::string>(&patch.video_analysis_prompt)) {
        session.video_analysis_prompt = std::move(*prompt);
    }
    // Reached even when the three fields are missing, so an empty patch still counts as an update.
    session.updated_at = utils::dates::get_timestamp();
    return {};
}

} // namespace tovalo::commands::project::sessions::patch::session_patch

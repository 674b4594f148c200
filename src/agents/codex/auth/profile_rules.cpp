/*
 * Holds the rules on ids, setting keys, labels, paths and messages that profile work shares, plus
 * the lock it is serialised on. The rules work on their arguments and read neither the database
 * nor the disk; paths are compared as text, so the files need not exist. Listing and deletion use
 * the same transcript count, which keeps the delete permission that is shown in step with the test
 * that stops a delete.
 */
#include "agents/codex/auth/service.hpp"

#include "platform/async/sync.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::auth {

namespace {

// 1 gives "1 session", while 0 and 3 give "0 sessions" and "3 sessions".
std::string delete_block_count_text(std::int64_t count, std::string_view one, std::string_view many) {
    if (count == 1) return fmt::format("1 {}", one);
    return fmt::format("{} {}", count, many);
}

} // namespace

// ---- plain rules ----

Result<ProfileId> send_profile_id(const std::optional<std::string>& text) {
    // Blank text is tested first, so that it asks the user to select a profile instead of giving
    // the parser's error.
    if (!text || utils::text::trim(*text).empty()) return Err(no_active_profile_error());
    return ProfileId::parse(*text);
}

Result<std::string> normalized_base_session_id(std::string_view session_id) {
    std::string base(utils::sessions::base_session_id(utils::text::trim(session_id)));
    // Tested after the base is taken, so an id whose base part is empty is refused as well as a
    // blank one.
    if (base.empty()) return Err(AppError::validation_error("Session id is required."));
    return base;
}

Result<std::string> session_codex_profile_setting_key(std::string_view session_id) {
    auto base = TRY(normalized_base_session_id(session_id));
    // The delete statement in profile_changes.cpp finds pins by the prefix and suffix of this key;
    // changing the shape here alone would make it miss them.
    return fmt::format("agent.chat.session.{}.codex_profile_id", base);
}

std::string codex_profile_label(const std::optional<std::string>& display_name,
                                const std::optional<std::string>& account_email, bool signed_in) {
    // Presence decides, not content: an email of `""` gives an empty label.
    if (account_email) return *account_email;
    if (display_name) return *display_name;
    return signed_in ? "ChatGPT account" : "Sign-in not finished";
}

// `/p/a/../b/./c` becomes `/p/b/c`, and `/../x` becomes `/x`, because there is nothing left to
// remove above the root.
std::optional<std::filesystem::path> normalize_absolute_path_without_io(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    std::filesystem::path root = path.root_path();
    std::vector<std::filesystem::path> parts;
    for (const auto& component : path.relative_path()) {
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(component);
    }
    for (const auto& part : parts) root /= part;
    return root;
}

std::int64_t linked_source_count_in_profile_root(const std::vector<std::string>& rollout_paths,
                                                 const std::filesystem::path& profile_root) {
    auto root = normalize_absolute_path_without_io(profile_root);
    if (!root) return 0;
    std::int64_t count = 0;
    for (const auto& rollout : rollout_paths) {
        auto normalized = normalize_absolute_path_without_io(std::filesystem::path(rollout));
        if (!normalized) continue;
        auto it = normalized->begin();
        bool inside = true;
        for (const auto& part : *root) {
            if (part.empty()) continue; // the trailing separator of "/p/"
            // Whole components are compared, so under the root `/p/a` the file `/p/a/x.jsonl` is
            // inside and `/p/ab/x.jsonl` is not, although its text starts the same. A path that
            // ends before the root does is outside.
            if (it == normalized->end() || *it != part) {
                inside = false;
                break;
            }
            ++it;
        }
        if (inside) ++count;
    }
    return count;
}

AppError missing_profile_error() { return AppError::validation_error(std::string(kMissingCodexProfileMessage)); }
AppError no_active_profile_error() { return AppError::validation_error(std::string(kSelectCodexProfileMessage)); }

AppError linked_sources_block_delete_error(std::int64_t count) {
    return AppError::validation_error(
        fmt::format("This Codex subscription directory still contains {}. Detach those exact JSONL sources before "
                    "removing the subscription.",
                    delete_block_count_text(count, "linked transcript source", "linked transcript sources")));
}

AppError owned_sessions_block_delete_error(std::int64_t count) {
    return AppError::validation_error(
        fmt::format("This Codex subscription still holds {}. Only a subscription with no sessions can be removed.",
                    delete_block_count_text(count, "session", "sessions")));
}

std::shared_ptr<platform::async::AsyncMutex> profile_lifecycle_lock() {
    // Never destroyed: holders may outlive static destruction order.
    static auto* lock = new std::shared_ptr<platform::async::AsyncMutex>(std::make_shared<platform::async::AsyncMutex>());
    // Callers get their own pointer to the one mutex, so they all wait on the same lock and can
    // keep it across a suspension.
    return *lock;
}

} // namespace tovalo::agents::codex::auth

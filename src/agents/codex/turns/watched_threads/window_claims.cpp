#include "agents/codex/turns/watched_threads/window_claims.hpp"

#include "agents/codex/turns/watched_threads/window_claims_placeholder.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::turns::watched_threads {

std::optional<WatchedThreadKey> watched_thread_key(std::string_view app_session_id, std::string_view thread_id) {
    const auto session = utils::text::trim(app_session_id);
    const auto thread = utils::text::trim(thread_id);
    if (session.empty() || thread.empty()) return std::nullopt;
    return WatchedThreadKey{std::string(session), std::string(thread)};
}

namespace window_claims {

Result<std::string> validate_watch_id(std::string_view watch_id) {
    const auto trimmed = utils::text::trim(watch_id);
    if (trimmed.empty()) return Err(AppError::validation_error("watchId is required"));
    if (trimmed.size() > kMaxWatchIdBytes) {
        return Err(AppError::validation_error(fmt::format("watchId exceeds the {}-byte limit", kMaxWatchIdBytes)));
    }
    return std::string(trimmed);
}

void PlaceholderWindowWatchClaims::register_window_watch_cleanup(std::shared_ptr<platform::shell::Shell>,
                                                                 std::string window_label) {
    LOG_DEBUG("app::agents::codex::turns::watched_threads",
              "Watch claims of window {} are not kept: watched threads are not available yet", window_label);
}

void PlaceholderWindowWatchClaims::insert(WindowWatchKey key, WindowWatchedThreadClaim) {
    LOG_DEBUG("app::agents::codex::turns::watched_threads",
              "Watch {} of window {} is not kept: watched threads are not available yet", key.watch_id,
              key.window_label);
}

std::shared_ptr<WindowWatchClaims> window_watch_claims(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<WindowWatchClaims>()) return registered;
    static const auto placeholder = std::make_shared<PlaceholderWindowWatchClaims>();
    return placeholder;
}

} // namespace window_claims

} // namespace tovalo::agents::codex::turns::watched_threads

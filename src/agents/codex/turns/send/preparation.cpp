/*
 * Picks the directory a turn works in, letting the request's own value win over the one stored for
 * the session.
 */
#include "agents/codex/turns/send/preparation.hpp"

#include "chat/entrypoints/handlers/timeline/timeline.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <utility>

namespace tovalo::agents::codex::turns::send::preparation {

platform::async::Task<std::optional<std::string>> resolve_send_project_directory(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
    std::optional<std::string> requested_project_directory) {
    // A blank request is treated like an absent one: " /work/app " gives "/work/app" without a
    // lookup, while "  " falls through to the stored directory.
    if (requested_project_directory && !utils::text::is_blank(*requested_project_directory)) {
        co_return std::string(utils::text::trim(*requested_project_directory));
    }
    // This is the last use of both arguments, so they can be moved.
    auto stored = co_await chat::entrypoints::handlers::timeline::load_chat_project_directory(std::move(app),
                                                                                             std::move(session_id));
    co_return stored;
}

} // namespace tovalo::agents::codex::turns::send::preparation

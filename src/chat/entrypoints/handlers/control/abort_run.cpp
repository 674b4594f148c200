/*
 * Trims both ids, refuses blank ones and passes the pair to the run cancellation, whose outcome is
 * returned unchanged.
 */
#include "chat/entrypoints/handlers/control/abort_run.hpp"

#include "chat/runs/cancellation/abort.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::chat::entrypoints::handlers::control {

platform::async::Task<std::expected<bool, std::string>> abort_run(std::shared_ptr<platform::shell::AppHandle> app,
                                                                  std::string app_session_id, std::string run_id) {
    // Trimming precedes the blank test, so "  " is refused just like "", and the target carries
    // the trimmed ids: " r1 " is looked for as "r1".
    std::string session(utils::text::trim(app_session_id));
    std::string run(utils::text::trim(run_id));
    if (session.empty() || run.empty()) co_return std::unexpected(std::string(kAbortIdsBlank));
    runs::cancellation::ChatRunTarget target{std::move(session), std::move(run)};
    auto stopped = co_await runs::cancellation::abort_chat_run_target(std::move(app), std::move(target));
    co_return stopped;
}

} // namespace tovalo::chat::entrypoints::handlers::control

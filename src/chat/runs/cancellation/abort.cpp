#include "chat/runs/cancellation/abort.hpp"

#include "chat/runs/cancellation/abort_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::chat::runs::cancellation {

ChatRunCanceller::~ChatRunCanceller() = default;

platform::async::Task<AbortResult> PlaceholderChatRunCanceller::abort_chat_run_target_status(
    std::shared_ptr<platform::shell::AppHandle>, ChatRunTarget) {
    co_return AbortResult(std::unexpected(std::string(kCancellationUnavailable)));
}

platform::async::Task<AbortResult> abort_chat_run_target_status(std::shared_ptr<platform::shell::AppHandle> app,
                                                                ChatRunTarget target) {
    std::shared_ptr<ChatRunCanceller> canceller = app->try_state<ChatRunCanceller>();
    if (!canceller) canceller = std::make_shared<PlaceholderChatRunCanceller>();
    auto status = co_await canceller->abort_chat_run_target_status(std::move(app), std::move(target));
    co_return status;
}

} // namespace tovalo::chat::runs::cancellation

/*
 * Decides whether a send may use the requested model and effort, and later whether a permit fits a
 * request. Both free functions look up the authority in the application handle on each call and
 * fall back to one shared instance. That instance reads the stored session and branches on its
 * agent: Codex delegates the whole check, while Claude compares the request with its model list
 * and builds the permit here.
 */
#include "agents/dispatch/selection/preflight.hpp"

#include "agents/claude/runtime/catalog.hpp"
#include "agents/codex/turns/send/outbox_send.hpp"
#include "agents/codex/turns/send/outbox_send/selection.hpp"
#include "agents/dispatch/session.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::agents::dispatch::selection {

using platform::async::Task;

namespace {

// The fallback authority. It has no fields, so a single instance can serve overlapping sends.
class AgentChatSelectionAuthority final : public ChatSelectionAuthority {
public:
    Task<SelectionPreflightOutcome> preflight_selection(std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::shared_ptr<db_utils::SettingsRepository> settings,
                                                        std::string session_id,
                                                        runtime::SessionChatSettingsPair requested,
                                                        std::optional<std::string> thread_id) override {
        // Handle and session id are copied because both are used again after this wait, by the
        // Codex preflight or for the Claude permit.
        auto stored = co_await session(app, session_id);
        if (!stored) co_return std::unexpected(pre_admission(stored.error()));
        switch (stored->agent) {
        case runtime::ChatAgent::Codex: {
            auto permit = co_await codex::turns::send::outbox_send::selection::preflight_codex_app_server_chat_selection(
                std::move(app), std::move(settings), std::move(session_id), std::move(thread_id), std::move(requested));
            if (!permit) co_return std::unexpected(std::move(permit).error());
            co_return ChatSelectionPermit(std::move(*permit));
        }
        case runtime::ChatAgent::Claude: {
            // Handle and project directory are passed without moving, since the second read below
            // may need them again.
            auto cached = co_await claude::runtime::catalog::models(app, stored->project_directory);
            if (!cached) co_return std::unexpected(pre_admission(cached.error()));
            // If the cached list has model "m" with efforts low and high, a request for m/high
            // passes without another read. A request for m/max waits for the fresh list and is
            // refused only if that list lacks it too. An error from the fresh read ends the
            // preflight with that error, not with the unavailable message.
            if (!selection_available(*cached, requested)) {
                auto fresh = co_await claude::runtime::catalog::fresh_models(app, stored->project_directory);
                if (!fresh) co_return std::unexpected(pre_admission(fresh.error()));
                if (!selection_available(*fresh, requested)) {
                    co_return std::unexpected(
                        codex::turns::send::outbox_send::pre_admission_error(std::string(kClaudeSelectionUnavailable)));
                }
            }
            // The request is moved only now, after the last check that reads it. These strings are
            // what matches_request later compares with.
            co_return ChatSelectionPermit(ClaudeSelectionPermit{std::move(session_id), std::move(requested.model),
                                                                std::move(requested.reasoning_effort),
                                                                std::move(thread_id)});
        }
        }
        co_return std::unexpected(pre_admission(unknown_session_agent()));
    }

    bool matches_request(const ChatSelectionPermit& permit, std::string_view session_id,
                         const std::optional<std::string>& thread_id,
                         const runtime::SessionChatSettingsPair& requested) override {
        return permit.matches_request(session_id, thread_id, requested);
    }
};

// A registered authority wins each time, even if the fallback was used before. The fallback is
// created on first use, which the language makes thread-safe, and lives until the process ends.
std::shared_ptr<ChatSelectionAuthority> selection_authority_of(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<ChatSelectionAuthority>()) return registered;
    static const auto own = std::make_shared<AgentChatSelectionAuthority>();
    return own;
}

} // namespace

ChatSelectionAuthority::~ChatSelectionAuthority() = default;

chat::send::ChatSendError pre_admission(const AppError& error) {
    return codex::turns::send::outbox_send::pre_admission_error(error);
}

// Model and effort must come from the same option: with a offering low and b offering high, a/high
// is not available. An empty list offers nothing.
bool selection_available(const std::vector<runtime::ChatModelOption>& options,
                         const runtime::SessionChatSettingsPair& requested) {
    return std::ranges::any_of(options, [&](const runtime::ChatModelOption& option) {
        return option.model == requested.model &&
               std::ranges::find(option.supported_reasoning_efforts, requested.reasoning_effort) !=
                   option.supported_reasoning_efforts.end();
    });
}

Task<SelectionPreflightOutcome> preflight_selection(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::shared_ptr<db_utils::SettingsRepository> settings,
                                                    std::string session_id, runtime::SessionChatSettingsPair requested,
                                                    std::optional<std::string> thread_id) {
    // Looked up before the handle is moved into the call. The local pointer keeps the authority
    // alive in this coroutine's frame while its task is awaited.
    auto authority = selection_authority_of(*app);
    auto outcome = co_await authority->preflight_selection(std::move(app), std::move(settings), std::move(session_id),
                                                           std::move(requested), std::move(thread_id));
    co_return outcome;
}

bool matches_request(platform::shell::AppHandle& app, const ChatSelectionPermit& permit, std::string_view session_id,
                     const std::optional<std::string>& thread_id, const runtime::SessionChatSettingsPair& requested) {
    // The temporary pointer lasts to the end of this expression, which is enough because the call
    // does not suspend.
    return selection_authority_of(app)->matches_request(permit, session_id, thread_id, requested);
}

} // namespace tovalo::agents::dispatch::selection

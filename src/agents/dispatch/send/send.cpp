/*
 * Chooses the agent call for one outbox message, first by the permit and then by the mode. A
 * Claude permit settles the agent without a session read. Otherwise a steer looks the agent up in
 * the session's row, while a start needs a Codex permit and is deferred without one. The agent's
 * outcome is returned unchanged.
 */
#include "agents/dispatch/send/send.hpp"

#include "agents/claude/run/outbox_runs.hpp"
#include "agents/codex/turns/send/outbox_send.hpp"
#include "agents/dispatch/session.hpp"
#include "platform/async/runtime.hpp"

#include <utility>

namespace tovalo::agents::dispatch::send {

namespace {

using chat::send::ChatSendError;
using chat::send::ChatSendOutcome;

// A steer without a Claude permit goes by the session's agent.
platform::async::Task<ChatSendOutcome> steer_by_session_agent(chat::send::ChatSendRequest request) {
    // The request is still whole here; it is moved only once the agent is known. A failed lookup
    // ends as an unadmitted error, before either agent has been called.
    auto loaded = co_await dispatch::session(request.app, request.session_id);
    if (!loaded) co_return std::unexpected(ChatSendError::unadmitted(loaded.error().to_string()));
    if (loaded->agent == runtime::ChatAgent::Claude) {
        auto steered = co_await claude::run::steer(std::move(request));
        co_return steered;
    }
    auto steered = co_await codex::turns::send::outbox_send::execute_codex_app_server_chat_steer_for_outbox(std::move(request));
    co_return steered;
}

} // namespace

platform::async::Task<ChatSendOutcome> send(chat::send::ChatSendRequest request,
                                            std::optional<selection::ChatSelectionPermit> permit,
                                            chat::outbox::model::records::WorkspaceChatOutboxSendMode mode) {
    using Mode = chat::outbox::model::records::WorkspaceChatOutboxSendMode;
    // Queue and InterruptRunning both give false and are handled alike from here on.
    const bool steering = mode == Mode::SteerRunning;
    if (permit && permit->agent() == runtime::ChatAgent::Claude) {
        if (steering) {
            auto steered = co_await claude::run::steer(std::move(request));
            co_return steered;
        }
        // A copy, so moving the model and effort out leaves the permit intact. The permit is a
        // parameter of this coroutine and so stays held while the Claude start runs.
        auto selection = permit->selection();
        auto started = co_await claude::run::send(std::move(request), std::move(selection.model),
                                                  std::move(selection.reasoning_effort));
        co_return started;
    }
    if (steering) {
        // A Codex permit is released unused: the steer joins a turn whose selection is set.
        permit.reset();
        // Reached with a Codex permit or with none; in both cases the session's stored agent
        // decides, so a permitless steer can still go to Claude.
        auto steered = co_await steer_by_session_agent(std::move(request));
        co_return steered;
    }
    // A start without a permit has no selection to run with. It is deferred rather than sent, and
    // the session is not read.
    if (!permit) co_return std::unexpected(ChatSendError::deferred(std::string(kSelectionAuthorityEnded)));
    // Unlike the Claude start, the permit itself is handed over, so its lifetime now belongs to
    // the Codex send.
    auto started = co_await codex::turns::send::outbox_send::execute_codex_app_server_chat_send_with_selection_for_outbox(
        std::move(request), std::move(*permit));
    co_return started;
}

} // namespace tovalo::agents::dispatch::send

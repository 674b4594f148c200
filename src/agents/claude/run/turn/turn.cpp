/*
 * Builds the state of a turn and routes its publishing. create does the steps that report errors,
 * the app and pool checks and the load of the session's operations, before it calls the private
 * constructor. publish_view passes changes of the turn's own projection or of a subagent's view
 * through the streaming throttle to publish, and publish_held later flushes what the throttle held
 * back.
 */
#include "agents/claude/run/turn/turn.hpp"

#include "agents/claude/pool.hpp"
#include "agents/claude/run/registry.hpp"
#include "chat/presentation/content/files/path_resolver/app_storage.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::claude::run::turn {

namespace {

projection::Projection turn_projection(const TurnStart& start) {
    auto made = projection::Projection{}.with_transcript(start.native_session_id).with_effort(start.reasoning_effort);
    made.storage = chat::presentation::content::files::path_resolver::SessionStorage::of_session(
        start.request.app.get(), start.request.session_id);
    return made;
}

std::shared_ptr<platform::async::Clock> turn_clock(const TurnStart& start) {
    return platform::async::Runtime::or_global(start.host_options.runtime).clock_ptr();
}

} // namespace

// Members are initialized in the order the class declares them, not the order listed here.
// projection, subagents and proof read start before request, host and the two strings are moved
// out of it; declaring one of those earlier in the class would hand them emptied values.
Turn::Turn(TurnStart start, std::unordered_map<std::string, runtime::storage::ClaudeOperation> loaded,
           std::pair<platform::async::Sender<subagents::lead_messages::LeadRead>,
                     platform::async::Receiver<subagents::lead_messages::LeadRead>> lead_queue)
    : operation(start.operation), operations(std::move(loaded)), projection(turn_projection(start)),
      subagents(start.request.session_id, turn_clock(start)), limits(start.host_options),
      proof(start.request.app, start.request.session_id, start.native_session_id, start.host,
            start.project_directory, start.host_options),
      tools(start.host_options.runtime), threads(std::make_shared<app_tools::CallThreads>()),
      lead_read_sender(std::move(lead_queue.first)), lead_reads(std::move(lead_queue.second)),
      request(std::move(start.request)), host(std::move(start.host)), run(std::move(start.run)),
      project_directory(std::move(start.project_directory)), native_session_id(std::move(start.native_session_id)),
      host_options(start.host_options), timings(start.timings), clock(turn_clock(start)) {
    proof.messages.push(delivery::Waiting{std::move(start.operation), std::nullopt, false,
                                          delivery::WaitingState::Waiting});
}

PublishTarget Turn::publish_target(std::optional<std::string> thread) const {
    return PublishTarget{request.app, request.session_id, request.run_id, native_session_id, std::move(thread),
                         project_directory};
}

std::int64_t Turn::now_ms() const { return subagents::live::epoch_ms(*clock); }

platform::async::Task<Result<void>> Turn::publish_view(std::optional<std::string> thread, bool streamed_change) {
    // A thread without a view gives null, and the check below then publishes nothing.
    projection::Projection* view = thread ? subagents.view(*thread) : &projection;
    // Nothing to write (a stream's start, say): the target's interval does not start.
    if (!view || !view->sent.changed) co_return Result<void>{};
    const auto now = monotonic_now();
    if (streamed_change && !streamed.admit(thread, now)) co_return Result<void>{};
    // Noted before the write is awaited, so the interval runs from its start and a failed write
    // counts as well.
    streamed.published(thread, now);
    co_return co_await publish(*view, publish_target(std::move(thread)), limits);
}

platform::async::Task<Result<void>> Turn::publish_held(bool all) {
    Result<void> first;
    // The taken targets are a separate list, so publish_view may change the held set during the
    // loop. It is called without the streamed flag, so the throttle cannot hold them back again.
    for (auto& thread : all ? streamed.take_all() : streamed.take_due(monotonic_now())) {
        auto published = co_await publish_view(std::move(thread));
        // first stays a success until one publish fails; later failures do not replace it.
        if (!published && first) first = std::move(published);
    }
    co_return first;
}

platform::async::Task<std::expected<std::unique_ptr<Turn>, chat::send::ChatSendError>> Turn::create(TurnStart start) {
    using Made = std::expected<std::unique_ptr<Turn>, chat::send::ChatSendError>;
    if (!start.request.app) co_return Made{std::unexpected(uncertain(AppError::internal_error("the application handle is missing").to_string()))};
    auto pool = agents::claude::pool(*start.request.app);
    if (!pool) co_return Made{std::unexpected(uncertain(pool.error().to_string()))};
    auto loaded = co_await runtime::storage::operations(*pool, start.request.session_id, start.host_options.runtime);
    if (!loaded) co_return Made{std::unexpected(uncertain(loaded.error().to_string()))};
    auto queue = platform::async::channel<subagents::lead_messages::LeadRead>(kLeadReadCapacity);
    // Plain new, because make_unique cannot reach the private constructor.
    co_return Made{std::unique_ptr<Turn>(new Turn(std::move(start), std::move(*loaded), std::move(queue)))};
}

} // namespace tovalo::agents::claude::run::turn

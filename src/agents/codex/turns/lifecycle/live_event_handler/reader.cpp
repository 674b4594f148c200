/*
 * Runs the client's turn reader with the event handler of a chat turn and flushes leftover
 * assistant text afterwards. The outer coroutine owns the emission context and lends it to the
 * inner one, which opens the command output cache, builds the handler and waits for the turn to
 * end. The handler and both receivers live no longer than that inner call, so the flush starts
 * only after event handling is over. The timeline belongs to the caller and must outlive the whole
 * read.
 */
#include "agents/codex/turns/lifecycle/live_event_handler/reader.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/turns/lifecycle/live_event_handler/live_event_handler.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::reader {

using platform::async::Task;
namespace output = timeline::live_timeline::output::command_output;

namespace {

// The context and the timeline are references, which holds because the caller awaits this
// coroutine and keeps both alive until it finishes.
Task<app_server::turn_events::reader::TurnReadResult> read_with_live_turn_handler(
    std::shared_ptr<app_server::CodexAppServerClient> client, const timeline::live_timeline::LiveEmissionContext& context,
    std::string thread_id, std::string turn_id,
    platform::async::Receiver<app_server::types::notifications::CodexAppServerNotification> notifications,
    std::optional<platform::async::Receiver<app_server::types::turn_requests::CodexAppServerTurnControl>> controls,
    timeline::live_timeline::LiveAppServerTurnTimeline& timeline, bool auto_accepts_approvals,
    std::optional<platform::async::Duration> quiet_bound) {
    auto cache = output::LiveCommandOutputCache::open(*context.app);
    // A store that failed to open stays inside the cache as an error and goes to the handler in
    // that state. It has to be logged before the cache is moved.
    if (!cache.store) {
        co_await output::log_command_output_cache_failure(std::string(kLiveReaderInitializationPhase), cache.store.error(),
                                                          context.app_session_id, context.run_id, thread_id, turn_id,
                                                          std::nullopt);
    }
    // The handler must be built before the read call, which moves the thread and turn ids away. It
    // sits in this frame, so it lasts until the awaited read is done.
    LiveTurnEventHandler handler(std::move(cache), client, context, thread_id, turn_id, timeline, auto_accepts_approvals);
    // The receivers go with this call: both channels are closed once it returns.
    co_return co_await client->read_turn_to_completion_with_events(std::move(thread_id), std::move(turn_id),
                                                                   std::move(notifications), std::move(controls), handler,
                                                                   quiet_bound);
}

} // namespace

Task<app_server::turn_events::reader::TurnReadResult> read_codex_app_server_turn_with_live_timeline(
    std::shared_ptr<app_server::CodexAppServerClient> client, timeline::live_timeline::LiveEmissionContext context,
    std::string thread_id, std::string turn_id,
    platform::async::Receiver<app_server::types::notifications::CodexAppServerNotification> notifications,
    std::optional<platform::async::Receiver<app_server::types::turn_requests::CodexAppServerTurnControl>> controls,
    timeline::live_timeline::LiveAppServerTurnTimeline& timeline, bool auto_accepts_approvals,
    std::optional<platform::async::Duration> quiet_bound) {
    // A failed read comes back as a value and is held, so the flush below runs for it just as for
    // a finished turn.
    auto result = co_await read_with_live_turn_handler(std::move(client), context, std::move(thread_id),
                                                       std::move(turn_id), std::move(notifications), std::move(controls),
                                                       timeline, auto_accepts_approvals, quiet_bound);
    // Whatever the outcome, text still pending reaches the interface.
    co_await timeline::live_timeline::flush_pending_assistant_segment(timeline, context);
    co_return result;
}

} // namespace tovalo::agents::codex::turns::lifecycle::live_event_handler::reader

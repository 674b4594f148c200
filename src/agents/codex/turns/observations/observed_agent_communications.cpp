/*
 * Listens to a client's unrouted agent communications and puts those of threads descending from
 * the run's thread on its live timeline. The starter subscribes, creates a stop channel and spawns
 * one task that loops over events until it is told to stop or the broadcast ends. For each event
 * the loop finds the thread's root, filters, drops repeats and awaits the emission, so entries go
 * out in the order received. The returned object owns the sender and the task: its stop call waits
 * for the task to end, its destructor aborts it.
 */
#include "agents/codex/turns/observations/observed_agent_communications.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/types/notifications.hpp"
#include "agents/codex/history/timeline/items/live/live_item.hpp"
#include "agents/codex/turns/observations/live_rows.hpp"
#include "agents/codex/turns/observations/stop_race.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <unordered_map>
#include <utility>
#include <variant>

namespace tovalo::agents::codex::turns::observations::observed_agent_communications {

namespace {

using app_server::CodexAppServerClient;
using app_server::types::notifications::CodexAppServerUnroutedAgentCommunication;

// Taking the client and id by value keeps both alive in this coroutine's frame while the lookup is
// suspended.
platform::async::Task<Result<std::string>> communication_root_lookup(std::shared_ptr<CodexAppServerClient> client,
                                                                     std::string thread_id) {
    co_return co_await client->root_thread_id_for_direct_input(std::move(thread_id));
}

// The root, an error, or the stop signal's change; no limit of its own.
platform::async::Task<std::expected<Result<std::string>, stop_race::StopChanged>> resolved_root_for_thread(
    std::shared_ptr<CodexAppServerClient> client, std::string thread_id, stop_race::StopSignal& stop) {
    co_return co_await stop_race::until_stop_changes(stop, communication_root_lookup(std::move(client), std::move(thread_id)));
}

} // namespace

platform::async::Task<void> observe_agent_communications(
    ObservedAgentCommunicationContext context,
    platform::async::BroadcastReceiver<CodexAppServerUnroutedAgentCommunication> communications,
    platform::async::WatchReceiver<bool> stop_receiver) {
    stop_race::StopSignal stop(std::move(stop_receiver));
    stop_race::BroadcastEvents<CodexAppServerUnroutedAgentCommunication> events(std::move(communications));
    // Holds successful lookups only, so a thread whose lookup failed is looked up again at its
    // next communication.
    std::unordered_map<std::string, std::string> roots;
    std::set<std::pair<std::string, std::string>> shown;
    for (;;) {
        auto next = co_await stop_race::next_event_or_stop(events, stop);
        if (auto* changed = std::get_if<stop_race::StopChanged>(&next)) {
            if (changed->stop) co_return;
            // A change that leaves the signal at false is no reason to end; the loop goes back to
            // waiting.
            continue;
        }
        auto& received = std::get<1>(next);
        if (!received) {
            if (auto* lagged = std::get_if<platform::async::Lagged>(&received.error())) {
                LOG_WARN(kObservedAgentCommunicationsLogTarget, "Skipped {} unrouted Codex agent communication notifications",
                         lagged->missed);
                // Lagging loses the missed notifications but the receiver can go on; the other
                // receive error ends the loop.
                continue;
            }
            co_return;
        }
        CodexAppServerUnroutedAgentCommunication communication = std::move(*received);

        std::string root;
        if (auto it = roots.find(communication.thread_id); it != roots.end()) {
            root = it->second;
        } else {
            auto resolved = co_await resolved_root_for_thread(context.client, communication.thread_id, stop);
            // Two layers of result: the outer one is empty when the stop signal changed first, the
            // inner one when the lookup itself failed. Only the second is logged.
            if (resolved && !*resolved) {
                LOG_WARN(kObservedAgentCommunicationsLogTarget,
                         "Failed to resolve root ancestry for Codex agent communication on thread '{}': {}",
                         communication.thread_id, resolved->error().to_string());
            }
            if (!resolved || !*resolved) {
                // Both kinds of failure end here. If no stop was asked for, just this
                // communication is dropped.
                if (stop.stopped()) co_return;
                continue;
            }
            root = std::move(**resolved);
            roots.insert_or_assign(communication.thread_id, root);
        }
        // For a run on thread A, a communication on child B with root A passes. One on A itself is
        // skipped, as is one on C whose root is D.
        if (communication.thread_id == context.thread_id || root != context.thread_id) continue;

        const auto id = communication.item.is_object() ? communication.item.find("id") : communication.item.end();
        // An item without a string id cannot be checked for repeats and is skipped. The object
        // test is repeated first so that no field is looked at on another kind of value.
        if (!communication.item.is_object() || id == communication.item.end() || !id->is_string()) continue;
        // Keyed by thread and item id, so equal ids on two threads are both shown. The pair is
        // recorded before the emission, and a repeat is dropped even if the first one produced no
        // entries.
        if (!shown.emplace(communication.thread_id, id->get<std::string>()).second) continue;

        const std::int64_t time_ms = communication.completed_at_ms
                                         ? *communication.completed_at_ms
                                         : timeline::live_timeline::live_wall_now_ms();
        auto entries = history::timeline::items::live::timeline_entries_from_app_server_live_item(
            communication.turn_id, time_ms, communication.item, true);
        // Not raced against the stop signal: a stop that arrives now is noticed when the loop next
        // waits. The context's values are copied, since later rounds need them again.
        co_await live_rows::emit_communication_entries(
            context.app, live_rows::ObservedCommunicationEntries{context.session_id, context.run_id,
                                                                 communication.thread_id, context.canonical_thread_id,
                                                                 std::move(entries)});
    }
}

ObservedAgentCommunications::ObservedAgentCommunications(platform::async::WatchSender<bool> stop,
                                                         platform::async::TaskHandle<> task)
    : stop_(std::move(stop)), task_(std::move(task)) {}

ObservedAgentCommunications ObservedAgentCommunications::start(std::shared_ptr<CodexAppServerClient> client,
                                                               std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string session_id, std::string run_id,
                                                               std::optional<std::string> canonical_thread_id,
                                                               std::string thread_id) {
    // Subscribed before the task is spawned, so communications published before its first step are
    // not missed. It also has to precede the move of the client below.
    auto communications = client->shared().publishers.broadcasts.communications.subscribe();
    auto [stop_sender, stop_receiver] = platform::async::watch_channel<bool>(false);
    // The context takes the thread id before the canonical one, the reverse of this function's
    // parameters.
    ObservedAgentCommunicationContext context{std::move(session_id), std::move(run_id),   std::move(thread_id),
                                              std::move(canonical_thread_id), std::move(client), std::move(app)};
    auto task = platform::async::spawn_with_handle(
        observe_agent_communications(std::move(context), std::move(communications), std::move(stop_receiver)));
    return ObservedAgentCommunications(std::move(stop_sender), std::move(task));
}

// The exchange empties the source explicitly, because a moved-from optional would still hold a
// value. The source's destructor then neither signals nor aborts.
ObservedAgentCommunications::ObservedAgentCommunications(ObservedAgentCommunications&& other) noexcept
    : stop_(std::exchange(other.stop_, std::nullopt)), task_(std::exchange(other.task_, platform::async::TaskHandle<>{})) {}

ObservedAgentCommunications::~ObservedAgentCommunications() {
    if (stop_ && !stop_->is_closed()) stop_->send(true);
    // A destructor cannot await, so the task is cut off at its current point instead of being
    // joined.
    if (task_) task_.abort();
}

platform::async::Task<void> ObservedAgentCommunications::stop() {
    if (stop_ && !stop_->is_closed()) stop_->send(true);
    // Taken: a second call, and the drop, find no task.
    auto task = std::exchange(task_, platform::async::TaskHandle<>{});
    if (!task) co_return;
    // Waits for an emission in progress to finish too. How the task ended is not reported to the
    // caller.
    auto ended = co_await task.join();
    (void)ended;
}

} // namespace tovalo::agents::codex::turns::observations::observed_agent_communications

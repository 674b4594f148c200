// The task history methods: a read of the stored state, and the two writes
// that the session's history sequencer applies one after another.
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "remote_api/handlers/session/params.hpp"
#include "services/history/history_sequencer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace tovalo::remote_api::handlers::session {

namespace {

constexpr std::int32_t kHistoryErrorCode = -32603;

// These methods answer the failure's own text rather than the usual conversion.
RpcError history_error(std::string message) { return RpcError{kHistoryErrorCode, std::move(message), std::nullopt}; }

// The reply's error is already a text, so it goes out unchanged through history_error. Both write
// methods end here, so their answers have one shape.
DispatchResult history_answer(services::history::HistoryReply reply) {
    if (!reply) return std::unexpected(history_error(std::move(reply).error()));
    return models::to_json_value(*reply);
}

// Expects by to be zero or more, since min + by could itself overflow for a negative one. The
// comparison comes before the subtraction because signed overflow is undefined; a value too close
// to the minimum becomes the minimum.
std::int64_t saturating_sub(std::int64_t value, std::int64_t by) {
    if (value < std::numeric_limits<std::int64_t>::min() + by) return std::numeric_limits<std::int64_t>::min();
    return value - by;
}

// "summaryOnly" may be left out but, unlike the other optional fields, not
// given as null; the shared decoder reads a null optional as absent.
const nlohmann::json* null_summary_only(const nlohmann::json& params) {
    // Looks in both forms of the params: by name in an object, or at index 1 of an array that has
    // exactly as many elements as the record has fields. The result points into params, so it must
    // be used before params is moved from.
    const nlohmann::json* value = nullptr;
    if (params.is_object() && params.contains("summaryOnly")) value = &params.at("summaryOnly");
    if (params.is_array() && params.size() == HistoryStateGetRpcParams::kFields.size()) value = &params.at(1);
    return value != nullptr && value->is_null() ? value : nullptr;
}

} // namespace

// Reads the state on the blocking pool and cuts down that copy for the answer, writing nothing
// back. A summary empties the entries and wins over max_entries; with neither, the entries go out
// whole.
platform::async::Task<DispatchResult> handle_session_get_history_state(AppPtr app, nlohmann::json params) {
    constexpr std::string_view kMethod = "session.getHistoryState";
    // Taken before the decode, which moves params away. It is reported after it, so the decoder's
    // own errors come first.
    const bool summary_given_as_null = null_summary_only(params) != nullptr;
    auto request = params::decode_rpc_params<HistoryStateGetRpcParams>(std::move(params), kMethod);
    if (!request) co_return std::unexpected(std::move(request).error());
    if (summary_given_as_null) {
        co_return std::unexpected(
            params::detail::decode_failure(kMethod, platform::json::invalid_type(nlohmann::json(nullptr), "a boolean")));
    }
    auto id = params::required_non_blank(std::move(request->session_id), "sessionId");
    if (!id) co_return std::unexpected(std::move(id).error());
    std::optional<std::int64_t> window;
    // A number out of range is pulled into it, not refused: 0 becomes 1 and 500 becomes 100. An
    // absent one leaves window empty, which means no cut.
    if (request->max_entries) window = std::clamp<std::int64_t>(*request->max_entries, 1, kMaxHistoryWindow);

    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return std::unexpected(history_error(db_utils::database_not_ready().to_string()));
    auto state = co_await platform::async::spawn_blocking(
        [sessions, id = std::move(*id)] { return sessions->get_task_history_state(id); });
    if (!state) co_return std::unexpected(history_error(state.error().to_string()));

    if (request->summary_only) {
        state->entries.clear();
    } else if (window && static_cast<std::int64_t>(state->entries.size()) > *window) {
        // The newest entries; the version and checksum stay the whole state's.
        const auto dropped = static_cast<std::int64_t>(state->entries.size()) - *window;
        // With 130 entries and a window of 100, the first 30 are erased and a current_index of 129
        // becomes 99, still naming the same entry.
        state->entries.erase(state->entries.begin(), state->entries.begin() + dropped);
        state->current_index = saturating_sub(state->current_index, dropped);
    }
    co_return models::to_json_value(*state);
}

platform::async::Task<DispatchResult> handle_session_sync_history_state(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<HistoryStateSyncRpcParams>(std::move(params), "session.syncHistoryState");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto id = params::required_non_blank(std::move(request->session_id), "sessionId");
    if (!id) co_return std::unexpected(std::move(id).error());
    auto sequencer = app->try_state<services::history::HistoryStateSequencer>();
    if (!sequencer) co_return std::unexpected(history_error("History sequencer is not initialized"));
    // The state and its expected version go to the sequencer as one task, and the coroutine waits
    // for that task's reply before it answers.
    co_return history_answer(
        co_await sequencer->enqueue_sync_task(std::move(*id), std::move(request->state), request->expected_version));
}

// The same checks in the same order as the sync, but the task carries a remote state and no
// expected version.
platform::async::Task<DispatchResult> handle_session_merge_history_state(AppPtr app, nlohmann::json params) {
    auto request =
        params::decode_rpc_params<HistoryStateMergeRpcParams>(std::move(params), "session.mergeHistoryState");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto id = params::required_non_blank(std::move(request->session_id), "sessionId");
    if (!id) co_return std::unexpected(std::move(id).error());
    auto sequencer = app->try_state<services::history::HistoryStateSequencer>();
    if (!sequencer) co_return std::unexpected(history_error("History sequencer is not initialized"));
    co_return history_answer(co_await sequencer->enqueue_merge_task(std::move(*id), std::move(request->remote_state)));
}

} // namespace tovalo::remote_api::handlers::session

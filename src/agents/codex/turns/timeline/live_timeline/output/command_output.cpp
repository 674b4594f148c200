/*
 * Stores what commands print and keeps their live rows up to date. Streamed deltas are counted,
 * sanitized and appended under the command's artifact lock; a success records the new descriptor,
 * while a failure is logged and marks the output unavailable, which ends streaming for that
 * command. On completion a non-empty aggregated output is rendered, staged and published or
 * settled against the streamed bytes; without one, the streamed record is marked complete.
 * Completion consumes the command's stream state, so it must follow the last delta.
 */
#include "agents/codex/turns/timeline/live_timeline/output/command_output.hpp"

#include "agents/codex/command_output/staged.hpp"
#include "agents/codex/turns/timeline/live_timeline/output/truncation.hpp"
#include "db_utils/error_log_writer.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <limits>

namespace tovalo::agents::codex::turns::timeline::live_timeline::output::command_output {

using agents::codex::command_output::CommandOutputIdentity;
using agents::codex::command_output::CommandOutputRecord;
using agents::codex::command_output::descriptor_from_record;
using agents::codex::command_output::staged::StagedCommandOutput;
using platform::async::Task;
using truncation::AggregateTruncation;

namespace {

constexpr std::string_view kCommandOutputLogTarget = "app::agents::codex::turns::timeline::live_timeline::output::command_output";
constexpr std::string_view kNotYetKnown = "<not-yet-known>";

// The test subtracts, so it cannot wrap itself. For max - 3 and 8 a plain sum would wrap to 4;
// this gives max.
std::uint64_t command_output_saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

// A failed step and the phase it is reported under.
struct PhasedFailure {
    // A view that owns nothing: it must name a string literal, or text that outlives the failure.
    std::string_view phase;
    AppError error;
};

using Stored = std::expected<CommandOutputRecord, PhasedFailure>;

PhasedFailure materialization_failure(AppError error) { return {"completion_materialization", std::move(error)}; }


// Chooses between the item's own text and the bytes already streamed. An intact aggregate replaces
// the record; a truncated one does so only if streaming had failed, and is otherwise left to the
// store to settle.
Task<Stored> complete_from_aggregate(CommandOutputStore& store, CommandOutputIdentity identity,
                                     std::string aggregated, std::optional<LiveCommandOutputStream> stream,
                                     bool previously_unavailable) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
    if (stream) counts = std::pair{stream->streamed_bytes, stream->delta_count};
    // Must run before the staging below, which moves the text away. It also needs the raw text, as
    // the stream's counts are of raw bytes and not of rendered ones.
    const auto verdict = AggregateTruncation::detect(aggregated, counts);
    // A whole output is rendered and written, and the temp folder swept once:
    // work for the blocking pool, not for the runtime's worker.
    auto staged = co_await platform::async::spawn_blocking([aggregated = std::move(aggregated)] {
        return StagedCommandOutput::from_bytes(chat::timeline::terminal_output::render_terminal_controls(aggregated));
    });
    if (!staged) {
        // Other kinds are wrapped as a storage error with their text, so failures of this phase
        // share one kind.
        auto error = staged.error().kind() == ErrorKind::StorageError ? staged.error()
                                                                       : AppError::storage_error(staged.error().to_string());
        co_return std::unexpected(PhasedFailure{"completion_staging", std::move(error)});
    }
    auto stage = std::make_shared<const StagedCommandOutput>(std::move(*staged));
    const bool intact = verdict.kind == AggregateTruncation::Kind::Intact;
    Result<CommandOutputRecord> record = Err(AppError::internal_error("unset"));
    // After a streaming failure even a truncated aggregate is published, with `!intact` marking
    // its source as incomplete.
    if (intact || previously_unavailable) {
        record = co_await publish_snapshot(store, std::move(identity), std::move(stage), true, !intact);
    } else {
        // Streaming covers the output if it falls at most 8 bytes short: for a full count of 1000,
        // 992 streamed bytes pass and 991 do not. Without a stream, or with another kind of
        // truncation, it is false.
        const bool covers = verdict.kind == AggregateTruncation::Kind::OmittedMiddle && stream &&
                            command_output_saturating_add(stream->streamed_bytes, 8) >= verdict.full_byte_count;
        record = co_await store.settle_truncated_snapshot_from_path(std::move(identity), std::move(stage), true, covers);
    }
    if (!record) co_return std::unexpected(materialization_failure(record.error()));
    co_return std::move(*record);
}

// Validate, lock, then the store's journalled append.
Task<Result<CommandOutputRecord>> append_streamed_chunk(const LiveCommandOutputCache& cache,
                                                        CommandOutputIdentity identity, std::string bytes) {
    // A store that could not be opened is not retried; its error comes back for each chunk.
    if (!cache.store) co_return Err(cache.store.error());
    auto& store = **cache.store;
    if (auto valid = agents::codex::command_output::validation::validate_identity(identity.app_session_id,
                                                                                 identity.run_id, identity.command_id);
        !valid) {
        co_return Err(valid.error());
    }
    // The named variable lives until the coroutine ends, so the lock spans the awaited append.
    auto lock = co_await store.artifact_lock(identity.run_id, identity.command_id);
    co_return co_await store.append(std::move(identity), std::move(bytes));
}

// The pointer leads into `item`. A type that is not a string compares unequal to the literal and
// gives null, as a missing one does.
const std::string* command_output_item_id(const nlohmann::json& item) {
    if (!item.is_object()) return nullptr;
    auto type = item.find("type");
    auto id = item.find("id");
    if (type == item.end() || *type != "commandExecution" || id == item.end() || !id->is_string()) return nullptr;
    return id->get_ptr<const std::string*>();
}

// An empty "aggregatedOutput" counts as absent: it never replaces streamed
// bytes nor publishes an empty snapshot.
std::optional<std::string> non_empty_aggregate(const nlohmann::json& item) {
    auto it = item.find("aggregatedOutput");
    if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

Task<Result<CommandOutputRecord>> publish_snapshot(CommandOutputStore& store, CommandOutputIdentity identity,
                                                   std::shared_ptr<const StagedCommandOutput> staged,
                                                   bool complete, bool source_incomplete) {
    if (auto valid = agents::codex::command_output::validation::validate_identity(
            identity.app_session_id, identity.run_id, identity.command_id);
        !valid) {
        co_return Err(valid.error());
    }
    auto lock = co_await store.artifact_lock(identity.run_id, identity.command_id);
    // Read under the lock and written back under the same lock; a record read earlier could be out
    // of date by the time it is replaced.
    auto record = co_await store.record_for_write(identity);
    if (!record) co_return Err(record.error());
    co_return co_await store.replace_snapshot_from_path_locked(std::move(*record), std::move(staged), complete,
                                                               source_incomplete);
}

// An error from opening is kept in `store` rather than reported here, and surfaces with the first
// command that needs the store.
LiveCommandOutputCache LiveCommandOutputCache::open(const platform::shell::AppHandle& app) {
    return LiveCommandOutputCache{.store = CommandOutputStore::from_app_handle(app)};
}

// Reports a failure twice, to the log and to the database. Absent ids read "<not-yet-known>" in
// the log but are null in the metadata, where a placeholder could be taken for an id.
Task<void> log_command_output_cache_failure(std::string phase, AppError error, std::string app_session_id,
                                            std::optional<std::string> run_id, std::string thread_id,
                                            std::optional<std::string> turn_id, std::optional<std::string> item_id) {
    auto shown = [](const std::optional<std::string>& v) { return v ? std::string_view(*v) : kNotYetKnown; };
    LOG_ERROR(kCommandOutputLogTarget,
              "Command output cache failure: phase={}, app_session_id={}, run_id={}, thread_id={}, turn_id={}, "
              "item_id={}: {}",
              phase, app_session_id, shown(run_id), thread_id, shown(turn_id), shown(item_id), error.to_string());
    auto or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json metadata{{"phase", phase},           {"appSessionId", app_session_id}, {"runId", or_null(run_id)},
                            {"threadId", thread_id},    {"turnId", or_null(turn_id)},     {"itemId", or_null(item_id)}};
    // The error is moved here, so this has to follow the log line that prints it.
    co_await db_utils::log_error_to_db(std::move(error), std::string(kLiveCommandOutputErrorContext),
                                             std::move(metadata));
}

// Returns the id and descriptor to show, or nothing when the item is no command, storing failed,
// or the output is unavailable and no aggregate can replace it. It emits no row itself.
Task<std::optional<std::pair<std::string, CommandOutputArtifactDescriptor>>> store_completed_command_output(
    LiveAppServerTurnTimeline& timeline, const LiveCommandOutputCache& cache, LiveCommandOutputStreams& streams,
    LiveCommandOutputScope scope, nlohmann::json item) {
    const auto* id_ptr = command_output_item_id(item);
    if (!id_ptr) co_return std::nullopt;
    const std::string item_id = *id_ptr;
    std::optional<LiveCommandOutputStream> stream;
    // Taken out of the map, so a finished command leaves no state behind. A second completion of
    // the same id finds no counts, and its aggregate is judged without them.
    if (auto node = streams.extract(item_id)) stream = std::move(node.mapped());
    auto aggregated = non_empty_aggregate(item);
    const bool previously_unavailable = command_output_is_unavailable(timeline, item_id);
    // Leaving here keeps a record that misses bytes from being marked complete.
    if (previously_unavailable && !aggregated) co_return std::nullopt;

    CommandOutputIdentity identity{scope.app_session_id, scope.run_id, item_id};
    Stored stored = std::unexpected(materialization_failure(AppError::internal_error("unset")));
    if (!cache.store) {
        stored = std::unexpected(materialization_failure(cache.store.error()));
    } else if (aggregated) {
        stored = co_await complete_from_aggregate(**cache.store, identity, std::move(*aggregated), std::move(stream),
                                                  previously_unavailable);
    } else {
        // With no aggregate, the bytes already appended stand as the output.
        auto record = co_await (*cache.store)->mark_complete(identity, false);
        if (record) stored = std::move(*record);
        else stored = std::unexpected(materialization_failure(record.error()));
    }
    // An earlier unavailable mark is still in place here; it goes away when the caller emits the
    // descriptor, as materialize_completed_command_output does.
    if (stored) co_return std::pair{item_id, descriptor_from_record(*stored)};

    co_await log_command_output_cache_failure(std::string(stored.error().phase), stored.error().error,
                                              scope.app_session_id, scope.run_id, scope.thread_id, scope.turn_id,
                                              item_id);
    // Replaces any descriptor left from streaming, so later rows for this command carry the
    // failure flag.
    mark_command_output_unavailable(timeline, item_id);
    co_return std::nullopt;
}

Task<void> materialize_completed_command_output(LiveAppServerTurnTimeline& timeline,
                                                const LiveCommandOutputCache& cache, LiveCommandOutputStreams& streams,
                                                const LiveEmissionContext& context, LiveCommandOutputScope scope,
                                                nlohmann::json item) {
    // Copied before `scope` is moved into the next call; an absent turn id becomes an empty
    // string.
    const auto turn_id = scope.turn_id.value_or("");
    auto stored = co_await store_completed_command_output(timeline, cache, streams, std::move(scope), std::move(item));
    if (!stored) co_return;
    // Forced, since a streamed update just before could otherwise hold the final row back. After a
    // failed store no row is sent from here, and the flag shows when the item is next projected.
    co_await timeline.emit_command_output_descriptor(std::move(stored->second), std::move(stored->first), context,
                                                     turn_id, true, true);
}

Task<void> append_streaming_command_output(LiveAppServerTurnTimeline& timeline, const LiveCommandOutputCache& cache,
                                           LiveCommandOutputStreams& streams, const LiveEmissionContext& context,
                                           LiveCommandOutputScope scope, std::string item_id, std::string delta) {
    // Once an append has failed, later deltas are dropped: appending them would leave a gap inside
    // the stored output.
    if (command_output_is_unavailable(timeline, item_id)) co_return;
    auto& stream = streams[item_id];
    // Counted before sanitizing, and even when nothing is left to append, because completion
    // compares these totals with the raw aggregate.
    stream.streamed_bytes = command_output_saturating_add(stream.streamed_bytes, delta.size());
    stream.delta_count = command_output_saturating_add(stream.delta_count, 1);
    auto sanitized = stream.sanitizer.push(delta);
    if (sanitized.empty()) co_return;

    const auto turn_id = scope.turn_id.value_or("");
    auto appended = co_await append_streamed_chunk(cache, CommandOutputIdentity{scope.app_session_id, scope.run_id, item_id},
                                                   std::move(sanitized));
    if (appended) {
        // Not forced, so fast output re-sends the row at most once per interval, though the
        // descriptor is recorded after each append.
        co_await timeline.emit_command_output_descriptor(descriptor_from_record(*appended), item_id, context, turn_id,
                                                         false, false);
        co_return;
    }
    co_await log_command_output_cache_failure("streaming_append", appended.error(), scope.app_session_id, scope.run_id,
                                              scope.thread_id, scope.turn_id, item_id);
    // This also marks the id unavailable, which makes the test at the top drop later deltas. It
    // comes last because it moves `item_id`, which the log call still needs.
    co_await timeline.emit_command_output_unavailable(std::move(item_id), context, turn_id, false);
}

} // namespace tovalo::agents::codex::turns::timeline::live_timeline::output::command_output

// Command output of a live turn: streamed deltas appended to the command's
// stored artifact, the completed item's aggregate settled against them, and
// the command row re-sent with the stored output's descriptor, or with
// "outputStorageFailed" once storing failed. Every failure is logged and
// written to `error_logs`; none reaches the caller.
#pragma once

#include "agents/codex/command_output/store.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"
#include "chat/timeline/terminal_output/terminal_output.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::agents::codex::turns::timeline::live_timeline::output::command_output {

using agents::codex::command_output::CommandOutputStore;

inline constexpr std::string_view kLiveCommandOutputErrorContext = "live_command_output_cache";

// The turn's handle on the store, opened once: the store or why it cannot be used.
struct LiveCommandOutputCache {
    Result<std::shared_ptr<CommandOutputStore>> store = Err(AppError::internal_error("command output store not opened"));

    static LiveCommandOutputCache open(const platform::shell::AppHandle& app);
};

// What one command streamed so far.
struct LiveCommandOutputStream {
    std::uint64_t streamed_bytes = 0;
    std::uint64_t delta_count = 0;
    chat::timeline::terminal_output::StreamingTerminalSanitizer sanitizer;
};
using LiveCommandOutputStreams = std::map<std::string, LiveCommandOutputStream, std::less<>>;

// Which turn a store attempt belongs to, for the failure log.
struct LiveCommandOutputScope {
    std::string app_session_id;
    std::string run_id;
    std::string thread_id;
    std::optional<std::string> turn_id;
};

// Stores a completed "commandExecution" item's output; the item id and the
// stored output's descriptor, or none (not a command, nothing to store, or
// a failure that was logged and marked on the timeline).
platform::async::Task<std::optional<std::pair<std::string, CommandOutputArtifactDescriptor>>>
store_completed_command_output(LiveAppServerTurnTimeline& timeline, const LiveCommandOutputCache& cache,
                               LiveCommandOutputStreams& streams, LiveCommandOutputScope scope, nlohmann::json item);

// The above, then the row with the descriptor, forced past the throttle.
platform::async::Task<void> materialize_completed_command_output(LiveAppServerTurnTimeline& timeline,
                                                                 const LiveCommandOutputCache& cache,
                                                                 LiveCommandOutputStreams& streams,
                                                                 const LiveEmissionContext& context,
                                                                 LiveCommandOutputScope scope, nlohmann::json item);

// Stores one streamed delta of a running command.
platform::async::Task<void> append_streaming_command_output(LiveAppServerTurnTimeline& timeline,
                                                            const LiveCommandOutputCache& cache,
                                                            LiveCommandOutputStreams& streams,
                                                            const LiveEmissionContext& context,
                                                            LiveCommandOutputScope scope, std::string item_id,
                                                            std::string delta);

// Validates the identity, takes the artifact lock, then replaces the row's
// output with the staged snapshot.
platform::async::Task<Result<agents::codex::command_output::CommandOutputRecord>> publish_snapshot(
    CommandOutputStore& store, agents::codex::command_output::CommandOutputIdentity identity,
    std::shared_ptr<const agents::codex::command_output::staged::StagedCommandOutput> staged, bool complete,
    bool source_incomplete);

// One error log record and one `error_logs` row.
platform::async::Task<void> log_command_output_cache_failure(std::string phase, AppError error,
                                                             std::string app_session_id,
                                                             std::optional<std::string> run_id, std::string thread_id,
                                                             std::optional<std::string> turn_id,
                                                             std::optional<std::string> item_id);

} // namespace tovalo::agents::codex::turns::timeline::live_timeline::output::command_output

/*
 * Reads one byte range by handing the source to one of two dispatch readers, chosen by the
 * alternative its variant holds. The inner coroutine keeps the typed error, and the outer one
 * flattens it to text at the end.
 */
#include "chat/entrypoints/command_output/command_output.hpp"

#include "agents/dispatch/timeline.hpp"
#include "platform/async/runtime.hpp"

#include <variant>

namespace tovalo::chat::entrypoints::command_output {

using platform::async::Task;

namespace {

Task<Result<contracts::CommandOutputRangeResult>> read_range(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string app_session_id,
                                                             contracts::CommandOutputReadSource source,
                                                             std::uint64_t offset, std::uint64_t max_bytes) {
    // The pointer refers into the by-value source parameter, which lives in this coroutine's
    // frame, so its content can be moved out here.
    if (auto* artifact = std::get_if<contracts::ArtifactOutputSource>(&source.source)) {
        auto range = co_await agents::dispatch::timeline::read_artifact_command_output(
            std::move(app), std::move(app_session_id), std::move(*artifact), offset, max_bytes);
        co_return range;
    }
    // std::get throws when the variant holds something else, so a further source kind needs its
    // own branch above this call.
    auto range = co_await agents::dispatch::timeline::read_protocol_command_output(
        std::move(app), std::move(app_session_id), std::get<contracts::ProtocolOutputSource>(std::move(source.source)),
        offset, max_bytes);
    co_return range;
}

} // namespace

Task<std::expected<contracts::CommandOutputRangeResult, std::string>> chat_read_command_output_command(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
    contracts::CommandOutputReadSource source, std::uint64_t offset, std::uint64_t max_bytes) {
    auto range = co_await read_range(std::move(app), std::move(app_session_id), std::move(source), offset, max_bytes);
    // Only the display text survives here; callers cannot tell error kinds apart afterwards.
    if (!range) co_return std::unexpected(range.error().to_string());
    co_return std::move(*range);
}

} // namespace tovalo::chat::entrypoints::command_output

/*
 * Turns a run id into a trimmed copy or an error; the copy matters because the trimmed view still
 * points into the caller's text.
 */
#include "chat/presentation/models/timeline_blocks/source.hpp"

#include "utils/text/unicode.hpp"

namespace tovalo::chat::presentation::models::timeline_blocks {

std::expected<std::string, InvalidLiveTimelineRunId> live_timeline_run_id(std::string_view run_id) {
    const std::string_view trimmed = utils::text::trim(run_id);
    if (trimmed.empty()) return std::unexpected(InvalidLiveTimelineRunId{});
    return std::string(trimmed);
}

} // namespace tovalo::chat::presentation::models::timeline_blocks

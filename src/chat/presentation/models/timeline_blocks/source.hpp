// The check that a live row has a run id.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::models::timeline_blocks {

struct InvalidLiveTimelineRunId {
    static constexpr std::string_view display() { return "live timeline blocks require a non-empty runId"; }
    static constexpr std::string_view debug() { return "InvalidLiveTimelineRunId"; }

    bool operator==(const InvalidLiveTimelineRunId&) const = default;
};

// The run id without surrounding Unicode white space; refused when nothing is left.
std::expected<std::string, InvalidLiveTimelineRunId> live_timeline_run_id(std::string_view run_id);

} // namespace tovalo::chat::presentation::models::timeline_blocks

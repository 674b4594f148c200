// After a rejoin: which items of the read-back turn to replay through the
// live timeline, and the stored output of one command brought up to date with
// the snapshot's aggregate, extended in place when the stored bytes are a
// prefix of it and replaced otherwise.
#pragma once

#include "agents/codex/command_output/store.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::turns::timeline::live_timeline::recovery {

struct ReplayEntry {
    const nlohmann::json* item = nullptr;  // borrowed from the snapshot
    std::optional<std::int64_t> time_ms;
    bool completed = true;
};

using ItemTimes = std::map<std::string, std::int64_t, std::less<>>;

std::vector<ReplayEntry> recovered_items_to_replay(const nlohmann::json& turn, const ItemTimes& item_times);

// `aggregated`: the item's "aggregatedOutput"; an empty text counts as none.
platform::async::Task<Result<chat::contracts::CommandOutputArtifactDescriptor>> materialize_recovered_output(
    agents::codex::command_output::CommandOutputStore& store, std::string app_session_id, std::string run_id,
    std::string command_id, std::optional<std::string> aggregated, bool completed, bool previously_unavailable);

} // namespace tovalo::agents::codex::turns::timeline::live_timeline::recovery

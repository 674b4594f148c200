// The "Removed N turns" markers of the rollbacks that thread resume metadata
// reports; they sort ahead of every entry projected from the page.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <vector>

namespace tovalo::agents::codex::history::timeline::protocol::resume_rollback {

// One marker per element of "rollbackEvents", in order; none when that member
// is absent or no array. One unreadable event fails them all.
Result<std::vector<chat::contracts::ChatTimelineEntry>> entries_from_resume_metadata(const nlohmann::json& metadata);

} // namespace tovalo::agents::codex::history::timeline::protocol::resume_rollback

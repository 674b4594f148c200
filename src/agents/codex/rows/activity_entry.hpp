// Activity rows of the Codex projections that carry no patch, captured page or
// tool call id.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::agents::codex::rows {

// `build_activity_entry_with_metadata` without patch, captured browser
// Markdown or tool call id: a bounded preview and a synthetic order.
chat::contracts::ChatTimelineEntry build_activity_entry(std::string id, std::int64_t timestamp,
                                                        chat::contracts::ChatTimelineActivityKind kind,
                                                        std::string title, std::optional<std::string> detail,
                                                        std::optional<std::string> body);

} // namespace tovalo::agents::codex::rows

/*
 * Builds an activity row by forwarding to the shared builder with its three trailing metadata
 * arguments absent.
 */
#include "agents/codex/rows/activity_entry.hpp"

#include "agents/codex/rows/text/activity_entries.hpp"

namespace tovalo::agents::codex::rows {

// The text arguments are taken by value and moved on, so passing temporaries costs no string
// copies. A row that does have one of the metadata values has to call the shared builder directly.
chat::contracts::ChatTimelineEntry build_activity_entry(std::string id, std::int64_t timestamp,
                                                        chat::contracts::ChatTimelineActivityKind kind,
                                                        std::string title, std::optional<std::string> detail,
                                                        std::optional<std::string> body) {
    return text::activity_entries::build_activity_entry_with_metadata(std::move(id), timestamp, kind,
                                                                      std::move(title), std::move(detail),
                                                                      std::move(body), std::nullopt, std::nullopt,
                                                                      std::nullopt);
}

} // namespace tovalo::agents::codex::rows

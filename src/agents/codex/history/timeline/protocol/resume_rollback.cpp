/*
 * Turns the rollback events in thread resume metadata into event activity entries, each checked
 * for its three numbers before it is built. The event's ordinal ends up both in the entry's id and
 * in its source order, so it ties the marker's identity to its position.
 */
#include "agents/codex/history/timeline/protocol/resume_rollback.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/rows/text/activity_entries.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::history::timeline::protocol::resume_rollback {

using chat::contracts::ChatTimelineEntry;

Result<std::vector<ChatTimelineEntry>> entries_from_resume_metadata(const nlohmann::json& metadata) {
    std::vector<ChatTimelineEntry> entries;
    const nlohmann::json* events = app_server::json_members::member(metadata, "rollbackEvents");
    if (events == nullptr || !events->is_array()) return entries;
    for (const auto& event : *events) {
        const auto created = app_server::json_members::i64_member(event, "createdAtMs");
        if (!created) return Err(AppError::external_service_error("thread/resume rollback event returned no createdAtMs"));
        const nlohmann::json* ordinal_value = app_server::json_members::member(event, "updatedAtOrdinal");
        // An absent member yields a default-constructed Result, so the pointer is tested beside it
        // below; otherwise that default could pass for an ordinal that was read.
        const auto ordinal = ordinal_value ? platform::json::read_u64(*ordinal_value) : Result<std::uint64_t>();
        if (!ordinal_value || !ordinal) {
            return Err(AppError::external_service_error("thread/resume rollback event returned no updatedAtOrdinal"));
        }
        const nlohmann::json* turns_value = app_server::json_members::member(event, "numTurns");
        const auto turns = turns_value ? platform::json::read_u64(*turns_value) : Result<std::uint64_t>();
        if (!turns_value || !turns) {
            return Err(AppError::external_service_error("thread/resume rollback event returned no numTurns"));
        }
        // With numTurns 1 the text is "Removed 1 turn", with 3 it is "Removed 3 turns", and 0 also
        // takes the plural form.
        std::string detail = *turns == 1 ? std::string("Removed 1 turn") : fmt::format("Removed {} turns", *turns);
        // Ordinal 42 gives the id "evt-thread-rolled-back::42", so two events with the same
        // ordinal would share an id.
        auto entry = rows::text::activity_entries::build_activity_entry_with_metadata(
            fmt::format("evt-thread-rolled-back::{}", *ordinal), *created, chat::contracts::ChatTimelineActivityKind::Event,
            std::string(), std::move(detail), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        // Relies on the builder having filled the entry's activity, which is dereferenced
        // unchecked.
        entry.activity->marker_kind = chat::contracts::ChatTimelineActivityMarkerKind::ThreadRolledBack;
        entry.source_order = chat::contracts::TimelineSourceOrder::positioned(false, *ordinal, 0);
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace tovalo::agents::codex::history::timeline::protocol::resume_rollback

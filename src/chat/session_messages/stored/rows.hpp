// Completes timeline rows of messages between sessions with what is stored
// about them (who received a sent message, from which thread a received one
// came, whether it was sent, waits for approval or was removed). Every load,
// page, live emission and overlay write passes its rows through here. Nothing
// here fails its caller: a read failure is logged and the rows stay as built.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::session_messages::stored::rows {

using presentation::models::timeline_blocks::ChatTimelineBlock;
using Rows = std::vector<ChatTimelineBlock>;

inline constexpr std::string_view kRowsLogTarget = "app::chat::session_messages::stored::rows";

// In place; at most two statements, none when no row is a session-message row.
// `rows` must outlive the task.
platform::async::Task<void> complete_rows(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                          Rows& rows);

// The caller's rows themselves when none is a session-message row, else a
// completed copy.
platform::async::Task<std::shared_ptr<const Rows>> with_stored_facts(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string session_id,
                                                                     std::shared_ptr<const Rows> rows);

// The pure step: writes the stored facts into the rows; the order and number
// of rows never change.
void apply(Rows& rows, const std::vector<db_utils::StoredSessionMessage>& sent,
           const std::vector<db_utils::StoredSessionMessage>& received);

// The same completion of a sent-message row on the JSON form of a live-overlay
// block; false, without change, for a block of any other shape or another call.
bool edit_sent_row(nlohmann::json& block, const db_utils::StoredSessionMessage& stored);

// Rewrites the sender's live row of a message whose stored delivery changed:
// under the sender session's overlay lane, edits the sender's overlay (its
// thread's when the message came from one) and replaces it, loading and
// editing again for as long as a concurrent writer wins the replace; then one
// "blocks" event carries the new overlay. Nothing without a live row to edit;
// a failure is logged and emits nothing.
platform::async::Task<void> republish(std::shared_ptr<platform::shell::AppHandle> app,
                                      db_utils::StoredSessionMessage stored);
// The same over the given repository.
platform::async::Task<void> republish_with(
    std::shared_ptr<platform::shell::AppHandle> app,
    db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository repository,
    db_utils::StoredSessionMessage stored);

} // namespace tovalo::chat::session_messages::stored::rows

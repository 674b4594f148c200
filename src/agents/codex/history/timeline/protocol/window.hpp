// Opening a Codex timeline somewhere other than at its newest rows: at the
// message a link from another session points to, at a row the interface
// names, at a point in time, or just after the last row a client holds (the
// "newer" request that continues a timeline towards the present). The saved
// history is read page by page from the newest backwards until a page holds
// the place, and one window is built around it. Also the transcript fence of
// the newest window and the rows after an anchor that a window continues with.
#pragma once

#include "agents/codex/history/timeline/protocol/chat_window.hpp"
#include "chat/presentation/messages/anchor/anchor.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::agents::codex::history::timeline::protocol::window {

using chat::presentation::messages::anchor::ChatAnchorRow;
using chat::presentation::messages::anchor::ChatTimelinePlace;
using chat::presentation::models::timeline_blocks::ChatTimelineBlock;

inline constexpr std::string_view kAfterAnchorUnsupported = "A Codex timeline does not support an after-time anchor.";
using chat::presentation::messages::anchor::kMessageNotInSavedHistory;
using chat::presentation::messages::anchor::kMessageNotInTimelineYet;
using chat::presentation::messages::anchor::kNoRecordOfMessage;
using chat::presentation::messages::anchor::kSessionMessageOpensMainTimeline;
// Visible pages one opening reads at most before it answers as for a place not found.
inline constexpr std::size_t kOpenPlacePageLimit = 1000;

// The last row a client already holds: the window holds the rows after it.
struct AfterBlockKey {
    std::string key;
    bool operator==(const AfterBlockKey&) const = default;
};

// Where a window must open.
struct Place {
    std::variant<AfterBlockKey, ChatAnchorRow> value;

    bool held_by(std::span<const ChatTimelineBlock> rows) const;
    bool operator==(const Place&) const = default;
};

// A newest window with a notice, or opened at a row.
using NewestFocus = std::variant<std::string, ChatAnchorRow>;

// The anchor of a load turned into a place, or refused; `child_thread_id` when
// a child thread's own timeline is opened. The guard stays held for the whole
// scan and passes to the newest window when one is built.
platform::async::Task<Result<ChatLoadResult>> build_protocol_anchored_window_result(
    RestartHistorySourceGuard guard, ProtocolWindowSource source, ChatTimelinePlace anchor,
    std::string history_source_token, std::optional<std::string> child_thread_id);

platform::async::Task<Result<ChatLoadResult>> open_place(RestartHistorySourceGuard guard, Place place,
                                                         ProtocolWindowSource source,
                                                         std::string history_source_token);

// The window of one older page, with its cursors both ways and the target's stored overlay.
platform::async::Task<Result<ChatLoadResult>> past_window(ProtocolTimelinePage page, ProtocolWindowSource source,
                                                          std::string history_source_token);

platform::async::Task<Result<ChatLoadResult>> newest(RestartHistorySourceGuard guard, ProtocolWindowSource source,
                                                     NewestFocus focus);

// When the window's rows show that the session's active Codex turn ended and
// its handler no longer reads its control channel, settles the run in the
// handler's place. Never fails: its failures are logged.
platform::async::Task<void> fence_transcript_run_outcome(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string app_session_id, std::string thread_id,
    std::optional<std::string> project_directory, std::vector<ChatTimelineBlock> blocks);

// Copies of the rows after the one whose block key is `anchor_key`, then of
// `then`; only `then` when no row has the key.
std::vector<ChatTimelineBlock> blocks_after(std::span<const ChatTimelineBlock> blocks, std::string_view anchor_key,
                                            std::optional<std::span<const ChatTimelineBlock>> then = std::nullopt);

} // namespace tovalo::agents::codex::history::timeline::protocol::window

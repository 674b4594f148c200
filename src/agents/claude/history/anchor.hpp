// A Claude conversation opened at an anchor instead of its newest page: a
// linked row, a message between sessions, a position, or the "newer" token of
// a window that was itself opened at an anchor. The anchor becomes a place in
// the saved transcript, one transcript host is asked for the messages around
// it ("historyAround"), and the answer becomes a window in the past with a
// cursor to newer rows, or the newest window; an anchor the saved history does
// not hold falls back to the newest window with a notice.
#pragma once

#include "agents/claude/history/history.hpp"
#include "chat/presentation/messages/anchor/anchor.hpp"

#include <variant>

namespace tovalo::agents::claude::history::anchor {

using chat::presentation::messages::anchor::ChatAnchorRow;
using chat::presentation::messages::anchor::ChatTimelinePlace;
using chat::presentation::messages::anchor::ChatTimelineRowKey;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayWireSnapshot;

inline constexpr std::string_view kHistoryChanged = "The Claude history changed. Reload the conversation.";
using chat::presentation::messages::anchor::kMessageNotInSavedHistory;
using chat::presentation::messages::anchor::kMessageNotInTimelineYet;
using chat::presentation::messages::anchor::kNoRecordOfMessage;
using chat::presentation::messages::anchor::kSessionMessageOpensMainTimeline;

// Where the host is to look.
struct Spot {
    struct Uuid {
        std::string id;
        bool operator==(const Uuid&) const = default;
    };
    struct ToolUseId {
        std::string id;
        bool operator==(const ToolUseId&) const = default;
    };
    struct ApiMessageId {
        std::string id;
        bool operator==(const ApiMessageId&) const = default;
    };
    struct AtOrAfter {
        std::int64_t at = 0;
        bool operator==(const AtOrAfter&) const = default;
    };
    struct AtOrBefore {
        std::int64_t at = 0;
        bool operator==(const AtOrBefore&) const = default;
    };
    std::variant<Uuid, ToolUseId, ApiMessageId, AtOrAfter, AtOrBefore> value;

    bool operator==(const Spot&) const = default;
};

// What an anchored load looks for.
struct Place {
    struct Row {
        Spot spot;
        ChatAnchorRow row;
        bool operator==(const Row&) const = default;
    };
    // The window starts after this message; no row is marked.
    struct After {
        std::string uuid;
        bool operator==(const After&) const = default;
    };
    std::variant<Row, After> value;

    std::optional<ChatAnchorRow> row() const;
    bool operator==(const Place&) const = default;
};

// A placement that ends in the newest window with this notice.
struct Notice {
    std::string text;
    bool operator==(const Notice&) const = default;
};

enum class Answer : std::uint8_t { NotFound, Newest, HasNewer, ReachesEnd };

struct Opened {
    struct Window {
        std::unique_ptr<ChatLoadResult> result;
    };
    struct Found {
        ChatAnchorRow row;
    };
    struct Missing {};
    std::variant<Window, Found, Missing> value;
};

// What an anchored load reads: the app session, its Claude conversation and
// the subagent (none for the main conversation).
struct LoadTarget {
    std::string app_session_id;
    ::tovalo::runtime::Session session;
    std::string native_session_id;
    std::optional<std::string> agent_id;

    std::string transcript_key() const { return Target{agent_id}.overlay(native_session_id); }
};

// A record uuid (36 bytes, a UUID), an assistant message or a tool use id
// (1 to 128 of letters, digits, "-" and "_"), or the native message id of the
// named operation; none when the row cannot name a place.
std::optional<Spot> row_spot(const ChatTimelineRowKey& row, const projection::Operations& operations);

// {"agentId" (subagent only), "cwd", "limit", "method": "historyAround", "place", "sessionId"}.
nlohmann::json around_request(std::string_view cwd, std::string_view native_session_id,
                              const std::optional<std::string>& agent_id, const Place& place, std::uint64_t limit);

Answer answer(const nlohmann::json& answer);

// The window of an answer that has newer rows after it, with a "newerCursor"
// that continues after `last_uuid`.
Result<ChatLoadResult> past_window(const AppPtr& app, const LoadTarget& target, const nlohmann::json& answer,
                                   const projection::Operations& operations, Links links,
                                   LiveTimelineOverlayWireSnapshot overlay, const std::string& last_uuid);

// The newest window built from `page` (an answer and its links), or from an
// empty page with older rows when none is given.
platform::async::Task<Result<std::unique_ptr<ChatLoadResult>>> newest_rows(
    AppPtr app, LoadTarget target, projection::Operations operations,
    std::optional<std::pair<nlohmann::json, Links>> page, ClaudeHostOptions options = {});

// The newest window (`load_timeline`) with its "anchorNotice" set.
platform::async::Task<Result<ChatLoadResult>> with_notice(AppPtr app, std::string app_session_id,
                                                          std::optional<std::string> agent_id, std::uint64_t page_size,
                                                          std::string notice, ClaudeHostOptions options = {});

// The load's anchor as a place, or the notice it ends with; the failures are
// the session-message VALIDATION_ERROR, the CONFLICT of a "newer" token of
// another target and the database's.
platform::async::Task<Result<std::variant<Place, Notice>>> place(AppPtr app, LoadTarget target,
                                                                 ChatTimelinePlace anchor,
                                                                 projection::Operations operations,
                                                                 ClaudeHostOptions options = {});

// Asks one transcript host for the messages around the place; the host is
// closed on every path once started.
platform::async::Task<Result<Opened>> open_at(AppPtr app, LoadTarget target, Place place, std::uint64_t limit,
                                              projection::Operations operations, ClaudeHostOptions options = {});

// The whole Claude anchored load as the dispatcher runs it: the subagent id
// trimmed and checked, the place, the host, and the window or its fallback.
platform::async::Task<Result<ChatLoadResult>> load_anchored(AppPtr app, std::string app_session_id,
                                                            ChatTimelinePlace anchor,
                                                            std::optional<std::string> subagent_id,
                                                            std::uint64_t window_size, ClaudeHostOptions options = {});

} // namespace tovalo::agents::claude::history::anchor

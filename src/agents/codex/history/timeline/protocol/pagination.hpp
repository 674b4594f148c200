// The opaque strings that carry a Codex window's paging state to the client
// and back: the history source token (which source a history was read from),
// the timeline generation (which window a chain of cursors started from) and
// the thread items cursor (the "oldestCursor" handed out and taken back).
// The desktop keeps no paging state of its own, so everything a later page
// request needs, and everything that lets it notice a changed source, is in
// these texts. Also the bookkeeping of the visible page scan. All pure.
#pragma once

#include "agents/codex/history/timeline/protocol/page.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::history::timeline::protocol::pagination {

inline constexpr std::string_view kThreadItemsCursorPrefix = "thread-items-v5:";
inline constexpr std::string_view kTimelineGenerationPrefix = "protocol:";
inline constexpr std::string_view kTimelineCursorInvalid = "Timeline cursor is invalid; reload the timeline";
inline constexpr std::string_view kOlderPageWithoutAnchor =
    "thread/items/list returned an older page without a visible prepend anchor";
inline constexpr std::string_view kRepeatedCursorWithoutVisibleHistory =
    "thread/items/list repeated a cursor without producing visible history";
// The first page and up to three older ones.
inline constexpr std::uint64_t kVisibleScanPageLimit = 4;

struct ThreadItemsCursor {
    std::string thread_id;
    std::string cursor;  // the app-server's own cursor; may be ""
    std::string generation;
    std::string history_source_token;
    std::string prior_leading_block_key;
    std::uint64_t revision = 0;

    bool operator==(const ThreadItemsCursor&) const = default;
};

struct WindowPagination {
    std::string generation;
    std::optional<std::string> cursor;  // absent when the window holds the oldest item

    bool operator==(const WindowPagination&) const = default;
};

// SHA-256 hex of the trimmed rollout path, or of "owned-thread-store:" and the
// trimmed profile id when the path is absent or blank. The path is taken as
// text: never resolved, so two spellings of one file are two sources.
std::string history_source_token(std::string_view profile_id, const std::optional<std::string>& exact_rollout_path);

Result<std::string> timeline_generation(std::string_view thread_id, std::string_view history_source_token,
                                        std::span<const ChatTimelineBlock> blocks,
                                        std::optional<std::string> next_cursor);

Result<std::string> encode_thread_items_cursor(std::string_view thread_id, std::string_view cursor,
                                               std::string_view generation, std::string_view history_source_token,
                                               std::string_view prior_leading_block_key, std::uint64_t revision);

// Every failure is the one VALIDATION_ERROR kTimelineCursorInvalid, whichever
// check refused it. The app-server cursor may be empty (a "nextCursor" of ""
// is handed out like any other); the other texts must not be blank.
Result<ThreadItemsCursor> decode_thread_items_cursor(std::string_view expected_thread_id, std::string_view text);

// The pagination of a window opened on `first_page` (its revision-0 cursor
// anchored at the page's oldest block).
Result<WindowPagination> initial_window_pagination(std::string_view thread_id, std::string_view history_source_token,
                                                   const ProtocolTimelinePage& first_page);

// One scan's memory of cursors it has loaded, so that an app-server handing
// back a cursor again cannot keep it reading forever.
class VisibleProtocolPageScan {
public:
    static VisibleProtocolPageScan from_initial_cursor(const std::optional<std::string>& cursor);

    // The cursor of the next page to load; none once `page` is visible, the
    // oldest, or the last the scan may read.
    Result<std::optional<std::string>> next_cursor_to_fetch(const ProtocolTimelinePage& page);

    std::uint64_t pages_fetched() const { return pages_fetched_; }

private:
    std::set<std::string, std::less<>> seen_cursors_;
    std::uint64_t pages_fetched_ = 1;
};

} // namespace tovalo::agents::codex::history::timeline::protocol::pagination

/*
 * Finds the saved counterparts of live overlay rows. A filter turns overlay blocks into a set of
 * identity keys and the oldest time among them; a walk then fetches pages from newest to oldest
 * and keeps the rows whose keys are in that set. Pages come from a transcript host that sits in a
 * shared, locked keeper, so requests borrow it while a single closer takes it out. A view must be
 * opened before pages are read and must outlive the page source, which holds only a reference to
 * it.
 */
#include "agents/claude/history/saved_history.hpp"

#include "agents/claude/runtime/storage.hpp"
#include "agents/claude/subagents/fleet.hpp"
#include "agents/claude/subagents/saved.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <unordered_map>

namespace tovalo::agents::claude::history::settlement {

using platform::async::Task;
using nlohmann::json;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayMarkerKind;

namespace {

constexpr std::string_view kSavedHistoryThinkingPrefix = "thinking-";

// Both conditions must hold: a block with the id "thinking-3" but another kind is still looked
// for.
bool saved_history_is_thinking_placeholder(const LiveTimelineOverlayBlock& block) {
    return block.settlement.block_kind == "thinking" && block.settlement.block_id.starts_with(kSavedHistoryThinkingPrefix);
}

// A JSON null under "approval" counts as no approval, so such a row stays wanted.
bool saved_history_is_approval(const LiveTimelineOverlayBlock& block) {
    if (!block.wire.is_object()) return false;
    const auto approval = block.wire.find("approval");
    return approval != block.wire.end() && !approval->is_null();
}

} // namespace

// Keys collapse in a set while the oldest time is the minimum over the blocks that pass the
// filters: times 500 and 300 give 300. With no such block the time stays at its largest value, so
// callers test for empty keys first.
Wanted Wanted::of(const std::vector<LiveTimelineOverlayBlock>& blocks, const std::optional<std::string>& run_id,
                  const KeySet& known) {
    Wanted wanted;
    for (const auto& block : blocks) {
        const auto& s = block.settlement;
        if (run_id && s.run_id != run_id) continue;
        if (saved_history_is_thinking_placeholder(block)) continue;
        if (s.marker_kind == LiveTimelineOverlayMarkerKind::ContextCompacting) continue;
        if (saved_history_is_approval(block)) continue;
        if (s.parent_progress_mirror) continue;
        if (!known.empty() && known.contains(s.identity_key)) continue;
        wanted.keys.insert(s.identity_key);
        wanted.oldest = std::min(wanted.oldest, s.timestamp);
    }
    return wanted;
}

// Takes over ownership of the host; one that is still kept would be destroyed by the emplace
// without going through TranscriptHost::close.
void HostKeeper::keep(TranscriptHost host) {
    std::lock_guard lock(mutex_);
    host_.emplace(std::move(host));
}

std::optional<TranscriptHost> HostKeeper::take() {
    std::lock_guard lock(mutex_);
    // The exchange empties the optional as well. A plain move would leave it engaged with a
    // moved-from host, and a second take would hand that out.
    return std::exchange(host_, std::nullopt);
}

std::shared_ptr<runtime::process::ClaudeHost> HostKeeper::peek() {
    std::lock_guard lock(mutex_);
    return host_ ? host_->host() : nullptr;
}

// The host is started last, so the earlier error returns have nothing to stop. A caller that
// passes its own keeper can reach the host even if it stops waiting for this view.
Task<Result<SavedHistory>> SavedHistory::open(AppPtr app, std::string app_session_id, ClaudeHostOptions options,
                                              std::shared_ptr<HostKeeper> keeper) {
    auto bound = co_await bound_history(app, app_session_id, options);
    if (!bound) co_return Err(std::move(bound).error());
    auto operations = co_await runtime::storage::operations(bound->database, app_session_id, options.runtime);
    if (!operations) co_return Err(std::move(operations).error());
    auto fleet =
        co_await subagents::subagents(app, app_session_id, bound->session.project_directory, bound->native_session_id,
                                      options);
    if (!fleet) co_return Err(std::move(fleet).error());
    auto host = co_await TranscriptHost::open(app, options);
    if (!host) co_return Err(std::move(host).error());

    SavedHistory history;
    history.app = app;
    history.app_session_id = std::move(app_session_id);
    history.session = std::move(bound->session);
    history.native_session_id = std::move(bound->native_session_id);
    history.operations = std::move(*operations);
    history.links = subagents::links(*fleet);
    history.host_ = keeper ? std::move(keeper) : std::make_shared<HostKeeper>();
    history.host_->keep(std::move(*host));
    co_return history;
}

// Copies of a view share one keeper, so closing a second copy finds it empty and does nothing.
Task<void> SavedHistory::close(SavedHistory history) {
    if (!history.host_) co_return;
    auto host = history.host_->take();
    if (host) co_await TranscriptHost::close(std::move(*host));
}

Task<Result<json>> SavedHistory::read(json request) const {
    // The host is borrowed for the request: a copy of its handle keeps it alive.
    std::shared_ptr<runtime::process::ClaudeHost> host = host_ ? host_->peek() : nullptr;
    if (!host) co_return Err(AppError::internal_error("The saved Claude history is closed."));
    auto answer = co_await host->request(std::move(request));
    co_return answer;
}

Task<Result<SavedPage>> TimelinePages::page(std::optional<std::string> before) {
    const SavedHistory& history = history_;
    auto answer = co_await history.read(page_request(history.session.project_directory, history.native_session_id,
                                                     agent_id_, before, kSavedHistoryPageLimit));
    if (!answer) co_return Err(std::move(answer).error());
    // A missing transcript is an empty page without a boundary rather than an error, which ends
    // the walk in saved_rows.
    if (answer_flag(*answer, "missing")) co_return SavedPage{};
    auto projected = project(history.app, history.session, agent_id_, transcript_key_, *answer, history.operations,
                             history.links);
    if (!projected) co_return Err(std::move(projected).error());
    SavedPage page{std::move(projected->rows), std::nullopt};
    // A boundary that is absent or not a string marks this page as the last one.
    if (const auto next = answer->find("before"); next != answer->end() && next->is_string()) {
        page.before = next->get<std::string>();
    }
    co_return page;
}

// Walks back page by page until there is no older page, the look-behind is passed or each wanted
// key has a row. With an oldest wanted time of 1000000 the floor is 700000: a page reaching 699999
// is the last, one reaching exactly 700000 is not.
Task<Result<std::vector<ChatTimelineBlock>>> saved_rows(Pages& pages, const Wanted& wanted) {
    std::unordered_map<std::string, ChatTimelineBlock> found;
    if (wanted.keys.empty()) co_return std::vector<ChatTimelineBlock>{};
    std::optional<std::string> before;
    for (;;) {
        auto page = co_await pages.page(before);
        if (!page) co_return Err(std::move(page).error());
        std::optional<std::int64_t> oldest_row;
        for (auto& row : page->rows) {
            const std::int64_t at = row.timestamp();
            // Tracked over the whole page, wanted or not, because it tells how far back the walk
            // has come. It stays unset for a page without rows, which therefore does not stop the
            // walk.
            oldest_row = oldest_row ? std::min(*oldest_row, at) : at;
            auto key = chat::presentation::models::timeline_blocks::timeline_block_identity_key(row);
            // Pages run from newest to oldest, so when a key turns up again on an older page, that
            // row replaces the newer one.
            if (wanted.keys.contains(key)) found.insert_or_assign(std::move(key), std::move(row));
        }
        if (!page->before) break;
        // Saturating, so that a wanted time near the smallest value never wraps.
        const std::int64_t floor = wanted.oldest < std::numeric_limits<std::int64_t>::min() + kSavedRowsLookBehindMs
                                       ? std::numeric_limits<std::int64_t>::min()
                                       : wanted.oldest - kSavedRowsLookBehindMs;
        if (oldest_row && *oldest_row < floor) break;
        // Only wanted keys enter the map, so equal sizes mean that nothing is left to find.
        if (found.size() >= wanted.keys.size()) break;
        before = std::move(page->before);
    }
    std::vector<ChatTimelineBlock> rows;
    rows.reserve(found.size());
    for (auto& [key, row] : found) rows.push_back(std::move(row));
    co_return rows;
}

} // namespace tovalo::agents::claude::history::settlement

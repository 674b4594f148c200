// The reader of saved rows that the settlements share: which live rows of an
// overlay are looked for (`Wanted`), one open view of a session's saved
// conversation over one transcript host (`SavedHistory`), the pages of one
// timeline through it (`TimelinePages`), and the walk over those pages that
// keeps the saved rows whose identity keys are wanted (`saved_rows`).
#pragma once

#include "agents/claude/history/history.hpp"
#include "agents/claude/transcript_host.hpp"
#include "db_utils/live_timeline_overlay_repository/models.hpp"

#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_set>

namespace tovalo::agents::claude::history::settlement {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock;
using KeySet = std::unordered_set<std::string>;

// How far past the oldest wanted row the page walk still looks.
inline constexpr std::int64_t kSavedRowsLookBehindMs = 300000;
inline constexpr std::uint64_t kSavedHistoryPageLimit = 100;

struct Wanted {
    KeySet keys;
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();

    // Approval rows, "context-compacting" markers, parent progress mirrors,
    // thinking placeholders and `known` keys are never looked for; with a
    // run id, neither are rows of other runs or rows without a run.
    static Wanted of(const std::vector<LiveTimelineOverlayBlock>& blocks, const std::optional<std::string>& run_id,
                     const KeySet& known);
};

// Where the transcript host of an open view is kept, so that whoever
// abandons a settlement can still stop it. Taken once.
class HostKeeper {
public:
    void keep(TranscriptHost host);
    std::optional<TranscriptHost> take();
    // The running host's handle, while one is kept.
    std::shared_ptr<runtime::process::ClaudeHost> peek();

private:
    std::mutex mutex_;
    std::optional<TranscriptHost> host_;
};

class SavedHistory {
public:
    // Session, binding, operations, subagent links, then the host; the first
    // failure is returned and whatever was started is stopped.
    static platform::async::Task<Result<SavedHistory>> open(AppPtr app, std::string app_session_id,
                                                            ClaudeHostOptions options = {},
                                                            std::shared_ptr<HostKeeper> keeper = nullptr);
    // Stops the host; never fails.
    static platform::async::Task<void> close(SavedHistory history);

    // Sends through the view's host; fails once the view is closed.
    platform::async::Task<Result<nlohmann::json>> read(nlohmann::json request) const;

    AppPtr app;
    std::string app_session_id;
    ::tovalo::runtime::Session session;
    std::string native_session_id;
    projection::Operations operations;
    Links links;

private:
    std::shared_ptr<HostKeeper> host_;
};

struct SavedPage {
    std::vector<ChatTimelineBlock> rows;
    std::optional<std::string> before;  // the boundary of the next older page
};

// A source of saved pages, newest first.
class Pages {
public:
    virtual ~Pages() = default;
    virtual platform::async::Task<Result<SavedPage>> page(std::optional<std::string> before) = 0;
};

// The pages of one timeline: the main conversation (no agent id) or a subagent.
class TimelinePages final : public Pages {
public:
    TimelinePages(std::string transcript_key, const SavedHistory& history, std::optional<std::string> agent_id)
        : transcript_key_(std::move(transcript_key)), history_(history), agent_id_(std::move(agent_id)) {}
    platform::async::Task<Result<SavedPage>> page(std::optional<std::string> before) override;

private:
    std::string transcript_key_;
    const SavedHistory& history_;
    std::optional<std::string> agent_id_;
};

// The saved rows whose identity keys are wanted, at most one per key, in no
// particular order; any page error drops what was found.
platform::async::Task<Result<std::vector<ChatTimelineBlock>>> saved_rows(Pages& pages, const Wanted& wanted);

} // namespace tovalo::agents::claude::history::settlement

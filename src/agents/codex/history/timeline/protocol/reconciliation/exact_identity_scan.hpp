// The exact-identity scan over a Codex thread's saved history: which of a set
// of row identity keys the canonical rows already show, read newest page
// first and stopping once every key is found or after a bounded number of
// pages. Saved history may show a row a
// little after its live run ended, so keys still missing are looked for again
// after 100 ms and after 250 ms.
#pragma once

#include "agents/codex/history/timeline/protocol/reconciliation/exact_identities.hpp"
#include "platform/async/task_fwd.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <vector>

namespace tovalo::chat::presentation::models::timeline_blocks {
struct ChatTimelineBlock;
}

namespace tovalo::agents::codex::history::timeline::protocol::reconciliation {

inline constexpr std::string_view kExactIdentityLogTarget =
    "app::agents::codex::history::timeline::protocol::reconciliation";
inline constexpr std::string_view kRepeatedCursorDuringSettlement =
    "thread/items/list repeated a cursor during live overlay settlement";
inline constexpr std::uint64_t kExactIdentityPageSize = 100;
// Pages one pass reads at most, newest first: the rows looked for are those of
// a run that just ended, and a key the history never shows must not cost the
// whole thread. Keys not found within them stay unresolved.
inline constexpr std::size_t kExactIdentityPageLimit = 25;
// The wait before each attempt; the first starts at once.
inline constexpr std::array<std::chrono::milliseconds, 3> kExactIdentityAttemptDelays{
    std::chrono::milliseconds(0), std::chrono::milliseconds(100), std::chrono::milliseconds(250)};

using IdentityKeys = std::set<std::string, std::less<>>;

struct ExactIdentityScan {
    IdentityKeys found;
    IdentityKeys unresolved;

    bool operator==(const ExactIdentityScan&) const = default;
};

using ExactIdentityAttempt = std::function<platform::async::Task<Result<ExactIdentityScan>>(IdentityKeys)>;
using ExactIdentityWait = std::function<platform::async::Task<void>(std::chrono::milliseconds)>;

// Moves the keys that rows of `blocks` show from unresolved to found. Only
// canonical rows count: a live row says nothing of what history holds.
void take_canonical_identities(const std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>& blocks,
                               ExactIdentityScan& scan);

// One pass over the history for `keys`. The source (target, ownership,
// history mode) is read once for the pass.
platform::async::Task<Result<ExactIdentityScan>> canonical_timeline_for_exact_identities_once(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id, std::string thread_id, std::optional<std::string> project_directory,
    IdentityKeys keys);

// Up to three attempts with the waits between them; an attempt's error ends
// the call. An empty key set sends, waits and logs nothing.
platform::async::Task<Result<ExactIdentityScan>> scan_exact_history_with_visibility_retries(
    std::string source_label, IdentityKeys requested, ExactIdentityAttempt attempt, ExactIdentityWait wait);

// The installed implementation: the real scan with the runtime's sleep, or
// with the wait a test gives.
class ProtocolExactIdentityTimelines final : public ExactIdentityTimelines {
public:
    ProtocolExactIdentityTimelines();
    explicit ProtocolExactIdentityTimelines(ExactIdentityWait wait);

    platform::async::Task<Result<ExactIdentityLookup>> canonical_timeline_for_exact_identities_with_visibility_retries(
        std::shared_ptr<app_server::CodexAppServerClient> client,
        std::shared_ptr<db_utils::SettingsRepository> settings, std::string app_session_id, std::string thread_id,
        std::optional<std::string> project_directory, std::string operation_label,
        IdentityKeys identity_keys) override;

private:
    ExactIdentityWait wait_;
};

} // namespace tovalo::agents::codex::history::timeline::protocol::reconciliation

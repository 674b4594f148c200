/*
 * Searches a thread's saved history page by page for a set of row identities, moving each key from
 * unresolved to found when a canonical block carries it. One attempt works out where to read the
 * thread, then follows page cursors until nothing is left, the pages end or the page limit is hit.
 * The retry loop repeats attempts with only the keys still missing, waiting between them because
 * saved rows may become visible late. Keys that stay missing are reported as a count, not as an
 * error.
 */
#include "agents/codex/history/timeline/protocol/reconciliation/exact_identity_scan.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/threads.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/history/timeline/protocol/history_page.hpp"
#include "agents/codex/session/mapping.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::history::timeline::protocol::reconciliation {

namespace {

using app_server::client::conversation::threads::CodexThreadHistoryMode;
using chat::presentation::models::timeline_blocks::ChatTimelineBlockOrigin;
using chat::presentation::models::timeline_blocks::timeline_block_identity_key;

// Where one attempt reads the thread: its exact rollout file, or by id.
platform::async::Task<Result<std::optional<std::string>>> exact_identity_rollout_path(
    const std::shared_ptr<app_server::CodexAppServerClient>& client,
    const std::shared_ptr<db_utils::SettingsRepository>& settings, const std::string& app_session_id,
    const std::string& thread_id) {
    // The database read runs off the async thread. The job captures copies, including an owned
    // string for the base session id, so it depends on no caller's reference.
    auto target = co_await platform::async::spawn_blocking(
        [settings, base = std::string(utils::sessions::base_session_id(app_session_id)), thread_id] {
            return settings->load_codex_history_target(base, thread_id);
        });
    if (!target) co_return Err(std::move(target).error());
    // The load can succeed yet find no link for the thread, which is an error here rather than an
    // empty result.
    if (!*target) {
        co_return Err(AppError::invalid_argument(
            fmt::format("Thread '{}' has no Codex JSONL link for timeline settlement", thread_id)));
    }
    const std::string rollout_path = (*target)->rollout_path;
    // A rollout file outside the runtime's storage home is read by its exact path, and the client
    // is not asked for the history mode.
    if (!session::mapping::rollout_path_is_owned_by_runtime(rollout_path, client->runtime().storage_home)) {
        co_return std::optional<std::string>(rollout_path);
    }
    auto mode = co_await client->thread_history_mode(thread_id);
    if (!mode) co_return Err(std::move(mode).error());
    // An empty optional means reading by thread id. For files the runtime owns, that applies to
    // paginated history and to a blank path.
    if (*mode == CodexThreadHistoryMode::Paginated) co_return std::optional<std::string>();
    const auto trimmed = utils::text::trim(rollout_path);
    if (trimmed.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::string(trimmed));
}

std::uint64_t exact_identity_elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    // A negative value would turn into a huge number when cast to unsigned, so it is reported as
    // 0.
    return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

} // namespace

void take_canonical_identities(const std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>& blocks,
                               ExactIdentityScan& scan) {
    for (const auto& block : blocks) {
        // Blocks of any other origin do not prove that a row is in saved history.
        if (block.origin() != ChatTimelineBlockOrigin::Canonical) continue;
        // The set node itself moves from one set to the other, so a key is never in both.
        // `extract` gives an empty node for a key that was not requested or was already found, so
        // repeated blocks change nothing.
        if (auto node = scan.unresolved.extract(timeline_block_identity_key(block))) scan.found.insert(std::move(node));
    }
}

platform::async::Task<Result<ExactIdentityScan>> canonical_timeline_for_exact_identities_once(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id, std::string thread_id, std::optional<std::string> project_directory,
    IdentityKeys keys) {
    if (!settings) co_return Err(AppError::internal_error("Chat settings are not available"));
    // The helper takes its arguments by reference. They live in this coroutine's frame and the
    // call is awaited at once, so they stay valid.
    auto path = co_await exact_identity_rollout_path(client, settings, app_session_id, thread_id);
    if (!path) co_return Err(std::move(path).error());

    ExactIdentityScan scan{.found = {}, .unresolved = std::move(keys)};
    std::set<std::string, std::less<>> seen_cursors;
    // Reused for every page. Only the cursor changes, and starting without one asks for the first
    // page.
    ProtocolPageRequest request{
        .app = nullptr,
        .client = client,
        .thread_id = thread_id,
        .settings = settings,
        .app_session_id = app_session_id,
        .cursor = std::nullopt,
        .page_size = kExactIdentityPageSize,
        .project_directory = std::move(project_directory),
        .exact_rollout_path = std::move(*path),
        .resume_metadata = std::nullopt,
    };
    for (std::size_t pages = 1;; ++pages) {
        auto page = co_await load_protocol_page(request);
        // A failed page ends the attempt with an error and drops the keys found on earlier pages.
        if (!page) co_return Err(std::move(page).error());
        take_canonical_identities(page->blocks, scan);
        // Tested before the limit and cursor checks, so a scan that finishes on its last permitted
        // page ends normally.
        if (scan.unresolved.empty() || !page->next_cursor) break;
        // Reaching the limit is not a failure. The remaining keys stay unresolved, and the retry
        // loop may scan again.
        if (pages >= kExactIdentityPageLimit) {
            LOG_DEBUG(kExactIdentityLogTarget,
                      "Exact-history scan of thread '{}' stopped after {} pages with {} keys unresolved", thread_id,
                      pages, scan.unresolved.size());
            break;
        }
        // A cursor seen before would lead round the same pages again, so it is an error. It must
        // be recorded before the move below empties it.
        if (!seen_cursors.insert(*page->next_cursor).second) {
            co_return Err(AppError::external_service_error(std::string(kRepeatedCursorDuringSettlement)));
        }
        request.cursor = std::move(page->next_cursor);
    }
    co_return scan;
}

platform::async::Task<Result<ExactIdentityScan>> scan_exact_history_with_visibility_retries(
    std::string source_label, IdentityKeys requested, ExactIdentityAttempt attempt, ExactIdentityWait wait) {
    ExactIdentityScan total{.found = {}, .unresolved = std::move(requested)};
    // With nothing to look for, no history is read and no wait takes place.
    if (total.unresolved.empty()) co_return total;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < kExactIdentityAttemptDelays.size(); ++index) {
        const auto delay = kExactIdentityAttemptDelays[index];
        // A zero delay starts the attempt without going through `wait` at all.
        if (delay.count() > 0) co_await wait(delay);
        // Saved before the attempt replaces the set, because the log line derives the found count
        // from it: 5 requested and 2 left means 3 found.
        const auto requested_count = total.unresolved.size();
        auto once = co_await attempt(total.unresolved);
        // An error ends the retries at once, and keys found by earlier attempts are not returned.
        if (!once) co_return Err(std::move(once).error());
        total.found.merge(once->found);
        // The next attempt asks only for what this one left over. If 3 of 5 keys were found, it
        // looks for 2.
        total.unresolved = std::move(once->unresolved);
        LOG_DEBUG(kExactIdentityLogTarget,
                  "Exact-history visibility scan: source={} attempt={} delay_ms={} elapsed_ms={} requested_count={} "
                  "found_count={} unresolved_count={}",
                  source_label, index + 1, delay.count(), exact_identity_elapsed_ms(started), requested_count,
                  requested_count - total.unresolved.size(), total.unresolved.size());
        if (total.unresolved.empty()) break;
    }
    co_return total;
}

// Waits in real time between attempts. The other constructor accepts a different wait, which lets
// the retries run without real delays.
ProtocolExactIdentityTimelines::ProtocolExactIdentityTimelines()
    : wait_([](std::chrono::milliseconds delay) { return platform::async::sleep(delay); }) {}

ProtocolExactIdentityTimelines::ProtocolExactIdentityTimelines(ExactIdentityWait wait) : wait_(std::move(wait)) {}

platform::async::Task<Result<ExactIdentityLookup>>
ProtocolExactIdentityTimelines::canonical_timeline_for_exact_identities_with_visibility_retries(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id, std::string thread_id, std::optional<std::string> project_directory,
    std::string operation_label, IdentityKeys identity_keys) {
    // Captures copies because it can be called once per attempt. It is not a coroutine itself:
    // each call passes the values by value into the task it returns, so that task does not refer
    // back to the captures.
    ExactIdentityAttempt attempt = [client, settings, app_session_id, thread_id,
                                    project_directory](IdentityKeys keys) {
        return canonical_timeline_for_exact_identities_once(client, settings, app_session_id, thread_id,
                                                            project_directory, std::move(keys));
    };
    auto scan = co_await scan_exact_history_with_visibility_retries(std::move(operation_label),
                                                                    std::move(identity_keys), attempt, wait_);
    if (!scan) co_return Err(std::move(scan).error());
    // The caller learns which keys were found, but only how many were not.
    co_return ExactIdentityLookup{.found_identity_keys = std::move(scan->found),
                                  .unresolved_count = scan->unresolved.size()};
}

} // namespace tovalo::agents::codex::history::timeline::protocol::reconciliation

/*
 * Routes identity lookups to whichever implementation is installed for the process, with the
 * history scan as the default. The free lookup function fetches the current implementation on each
 * call, so an install affects later lookups and not one already under way.
 */
#include "agents/codex/history/timeline/protocol/reconciliation/exact_identities.hpp"

#include "agents/codex/history/timeline/protocol/reconciliation/exact_identity_scan.hpp"
#include "platform/async/runtime.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::agents::codex::history::timeline::protocol::reconciliation {

// Defined out of line, giving the interface's virtual destructor a single home in this source
// file.
ExactIdentityTimelines::~ExactIdentityTimelines() = default;

namespace {

// A function-local static is built on first use, so the slot is ready even when another static
// initializer needs it.
utils::seams::ProcessSlot<ExactIdentityTimelines, ProtocolExactIdentityTimelines>& exact_identity_timelines_slot() {
    static utils::seams::ProcessSlot<ExactIdentityTimelines, ProtocolExactIdentityTimelines> slot;
    return slot;
}

} // namespace

platform::async::Task<Result<ExactIdentityLookup>> canonical_timeline_for_exact_identities_with_visibility_retries(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id, std::string thread_id, std::optional<std::string> project_directory,
    std::string operation_label, std::set<std::string, std::less<>> identity_keys) {
    // Held in a local of this coroutine while the lookup is awaited, so replacing the
    // implementation in the meantime does not take it away.
    auto timelines = exact_identity_timelines_slot().current();
    auto found = co_await timelines->canonical_timeline_for_exact_identities_with_visibility_retries(
        std::move(client), std::move(settings), std::move(app_session_id), std::move(thread_id),
        std::move(project_directory), std::move(operation_label), std::move(identity_keys));
    co_return found;
}

std::shared_ptr<ExactIdentityTimelines> install_exact_identity_timelines(
    std::shared_ptr<ExactIdentityTimelines> timelines) {
    return exact_identity_timelines_slot().install(std::move(timelines));
}

} // namespace tovalo::agents::codex::history::timeline::protocol::reconciliation

#include "chat/send/operation_persistence.hpp"

#include "chat/operation_ledger/aliases.hpp"
#include "chat/send/operation_persistence_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "utils/seams/process_slot.hpp"

#include <utility>

namespace tovalo::chat::send::operation_persistence {

namespace {

auto& slot() {
    static utils::seams::ProcessSlot<AcceptedOperationRevoker, PlaceholderAcceptedOperationRevoker> installed;
    return installed;
}

} // namespace

AcceptedOperationRevoker::~AcceptedOperationRevoker() = default;

platform::async::Task<Revocation> PlaceholderAcceptedOperationRevoker::revoke_accepted_operation_for_replay(
    std::shared_ptr<db_utils::SettingsRepository>, std::string, std::string, std::string, std::string, std::string,
    std::int64_t) {
    co_return Revocation(std::unexpected(std::string(operation_ledger::aliases::kLedgerUnavailable)));
}

platform::async::Task<Revocation> revoke_accepted_operation_for_replay(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id,
    std::string run_id, std::string thread_id, std::string turn_id, std::int64_t now_ms) {
    auto revoker = slot().current();
    auto revoked = co_await revoker->revoke_accepted_operation_for_replay(
        std::move(settings), std::move(session_id), std::move(operation_id), std::move(run_id),
        std::move(thread_id), std::move(turn_id), now_ms);
    co_return revoked;
}

std::shared_ptr<AcceptedOperationRevoker> install_accepted_operation_revoker(
    std::shared_ptr<AcceptedOperationRevoker> revoker) {
    return slot().install(std::move(revoker));
}

} // namespace tovalo::chat::send::operation_persistence

// Stands in for the operation ledger's revocation until the ledger is built.
#pragma once

#include "chat/send/operation_persistence.hpp"

namespace tovalo::chat::send::operation_persistence {

class PlaceholderAcceptedOperationRevoker final : public AcceptedOperationRevoker {
public:
    platform::async::Task<Revocation> revoke_accepted_operation_for_replay(
        std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id,
        std::string run_id, std::string thread_id, std::string turn_id, std::int64_t now_ms) override;
};

} // namespace tovalo::chat::send::operation_persistence

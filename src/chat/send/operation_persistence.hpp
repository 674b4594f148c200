// What the sends record about an operation in the operation ledger, as far as
// others change it: taking an accepted operation back so that it can be sent
// again. Until the ledger's own revocation is installed, a placeholder answers
// that the ledger is not available yet.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::chat::send::operation_persistence {

// true: revoked; false: nothing matching to revoke; else the ledger's error text.
using Revocation = std::expected<bool, std::string>;

class AcceptedOperationRevoker {
public:
    virtual ~AcceptedOperationRevoker();
    virtual platform::async::Task<Revocation> revoke_accepted_operation_for_replay(
        std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id,
        std::string run_id, std::string thread_id, std::string turn_id, std::int64_t now_ms) = 0;
};

// The operation's ledger entry for the session, when it is "sending" with an
// accepted result naming exactly this run, thread and turn, is rewritten as
// "sending" without the accepted result.
platform::async::Task<Revocation> revoke_accepted_operation_for_replay(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id,
    std::string run_id, std::string thread_id, std::string turn_id, std::int64_t now_ms);

// Makes `revoker` the process's revocation (null: the placeholder again) and
// returns the one it replaces.
std::shared_ptr<AcceptedOperationRevoker> install_accepted_operation_revoker(
    std::shared_ptr<AcceptedOperationRevoker> revoker);

} // namespace tovalo::chat::send::operation_persistence

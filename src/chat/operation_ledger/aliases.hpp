// Whether the operation ledger confirms an operation as sent anywhere in a
// session's scope. The confirmer is found in the application handle's shared
// state; until the operation ledger registers its own, a placeholder answers
// that it is not available yet.
#pragma once

#include "chat/contracts/runs.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::operation_ledger::aliases {

inline constexpr std::string_view kLedgerUnavailable = "The chat operation ledger is not available yet.";

struct SentOperationConfirmation {
    std::optional<contracts::ChatSendResult> result;  // the operation's send result, when the ledger has it
};

// None when no entry of the scope confirms the operation; an error text when
// the ledger cannot be read.
using Confirmation = std::expected<std::optional<SentOperationConfirmation>, std::string>;

class SentOperationConfirmer {
public:
    virtual ~SentOperationConfirmer();
    virtual platform::async::Task<Confirmation> confirm_sent_operation_for_scope(
        std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string operation_id) = 0;
};

// Through the registered confirmer, else the placeholder.
platform::async::Task<Confirmation> confirm_sent_operation_for_scope(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string session_id,
                                                                     std::string operation_id);

} // namespace tovalo::chat::operation_ledger::aliases

// Stands in for the operation ledger's confirmation until it is built.
#pragma once

#include "chat/operation_ledger/aliases.hpp"

namespace tovalo::chat::operation_ledger::aliases {

class PlaceholderSentOperationConfirmer final : public SentOperationConfirmer {
public:
    platform::async::Task<Confirmation> confirm_sent_operation_for_scope(std::shared_ptr<platform::shell::AppHandle> app,
                                                                         std::string session_id,
                                                                         std::string operation_id) override;
};

} // namespace tovalo::chat::operation_ledger::aliases

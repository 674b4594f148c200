#include "chat/operation_ledger/aliases.hpp"

#include "chat/operation_ledger/aliases_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::chat::operation_ledger::aliases {

SentOperationConfirmer::~SentOperationConfirmer() = default;

platform::async::Task<Confirmation> PlaceholderSentOperationConfirmer::confirm_sent_operation_for_scope(
    std::shared_ptr<platform::shell::AppHandle>, std::string, std::string) {
    co_return Confirmation(std::unexpected(std::string(kLedgerUnavailable)));
}

platform::async::Task<Confirmation> confirm_sent_operation_for_scope(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string session_id,
                                                                     std::string operation_id) {
    std::shared_ptr<SentOperationConfirmer> confirmer = app->try_state<SentOperationConfirmer>();
    if (!confirmer) confirmer = std::make_shared<PlaceholderSentOperationConfirmer>();
    auto confirmation = co_await confirmer->confirm_sent_operation_for_scope(std::move(app), std::move(session_id),
                                                                            std::move(operation_id));
    co_return confirmation;
}

} // namespace tovalo::chat::operation_ledger::aliases

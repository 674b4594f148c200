// Stands in until the Codex turn sending starts turns for outbox operations.
#pragma once

#include "agents/codex/turns/send/outbox_send.hpp"

namespace tovalo::agents::codex::turns::send::outbox_send {

class PlaceholderCodexOutboxTurnStarter final : public CodexOutboxTurnStarter {
public:
    platform::async::Task<chat::send::ChatSendOutcome> execute_codex_app_server_chat_send_with_selection_for_outbox(
        chat::send::ChatSendRequest request, CodexAppServerSelectionPermit permit) override;
};

} // namespace tovalo::agents::codex::turns::send::outbox_send

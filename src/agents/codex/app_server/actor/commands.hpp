// The actor's handling of one client command: the writes it needs, the
// pending requests it files, the settings and routes it changes. Runs on the
// actor task, between two messages of the child.
#pragma once

#include "agents/codex/app_server/actor/actor.hpp"

namespace tovalo::agents::codex::app_server::actor::commands {

class AppServerCommandHandler {
public:
    explicit AppServerCommandHandler(ActorContext& ctx) : ctx_(ctx) {}
    // A failure reaches only the actor's log; each sender hears of its own
    // failures through its reply. `Shutdown` belongs to the actor loop.
    platform::async::Task<Result<void>> handle(client::CodexAppServerCommand command);

private:
    platform::async::Task<Result<void>> abandon_turn(client::AbandonTurn command);
    platform::async::Task<Result<void>> forget_turn_route(client::ForgetTurnRoute command);
    platform::async::Task<Result<void>> queue_value_request(client::Request command);
    platform::async::Task<Result<void>> resume_turn(client::ResumeTurn command);
    platform::async::Task<Result<void>> start_turn(client::StartTurn command);

    ActorContext& ctx_;
};

} // namespace tovalo::agents::codex::app_server::actor::commands

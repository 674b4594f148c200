// Which part of the client consumes each message the app-server sends, in a
// fixed order: desktop tool calls, settings changes, approvals, other server
// requests, sign-in completions, responses to our requests, notifications.
#pragma once

#include "agents/codex/app_server/actor/actor.hpp"

namespace tovalo::agents::codex::app_server::actor::messages {

// A read error goes back unchanged; a message is dispatched.
platform::async::Task<Result<void>> handle_app_server_read(ActorContext& ctx, Result<nlohmann::json> read);
// Fails only with the error of a reply this dispatch wrote itself.
platform::async::Task<Result<void>> handle_app_server_message(ActorContext& ctx, nlohmann::json message);
// The task of one desktop tool call; its reply goes through `responses`.
platform::async::Task<void> spawn_app_tool_request(nlohmann::json message,
                                                   platform::async::Sender<nlohmann::json> responses);

} // namespace tovalo::agents::codex::app_server::actor::messages

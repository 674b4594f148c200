// The one task per running app-server that owns the child and everything that
// must change in the order of the wire: pending requests, turn routes,
// approvals and the settings clock. Commands come from the client handles,
// messages from the child, finished tool calls from their own tasks.
#pragma once

#include "agents/codex/app_server/actor/approvals/router.hpp"
#include "agents/codex/app_server/actor/pending.hpp"
#include "agents/codex/app_server/actor/settings.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/notification_routing/routing.hpp"
#include "agents/codex/app_server/transport/process.hpp"
#include "platform/async/channel.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::app_server::actor {

inline constexpr std::size_t kToolResponseCapacity = 64;
inline constexpr std::string_view kActorTarget = "app::agents::codex::app_server::actor";
// The decided stop after a write abandoned mid-line.
inline constexpr std::string_view kPartialLineError = "connection closed after a partial line";

// Refuses to write once a line was left half written, so that nothing is
// glued to it; otherwise the actor's 5-second write.
class ActorResponseWriter final : public approvals::ApprovalResponseWriter {
public:
    explicit ActorResponseWriter(transport::process::CodexAppServer& server) : server_(server) {}
    platform::async::Task<Result<void>> write_message(nlohmann::json message) override;

private:
    transport::process::CodexAppServer& server_;
};

// Owned by the actor task; its parts never move once built (the router keeps
// a reference to the route table).
struct ActorContext {
    ActorContext(std::shared_ptr<transport::process::CodexAppServer> server,
                 platform::async::Receiver<client::CodexAppServerCommand> commands, client::ActorPublishers publishers,
                 platform::async::Sender<types::notifications::ThreadStarted> descendant_sources,
                 auth::owned_runtime::AppOwnedCodexRuntime runtime, platform::async::Runtime& rt);

    std::shared_ptr<transport::process::CodexAppServer> server;
    platform::async::Receiver<client::CodexAppServerCommand> commands;
    pending::PendingAppServerRequests pending;
    notification_routing::RouteTable routes;
    notification_routing::PendingRegistrationBuffer buffer;
    client::ActorPublishers publishers;
    approvals::AppServerApprovalRouter approvals;
    settings::ThreadSettingsAuthorityClock clock;
    platform::async::Sender<nlohmann::json> tool_responses;
    platform::async::Receiver<nlohmann::json> tool_response_queue;
    platform::async::Sender<types::notifications::ThreadStarted> descendant_sources;
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    platform::async::Runtime* rt;
    ActorResponseWriter writer;

    platform::async::Clock::MonoTime now() const;

private:
    using ToolQueue = std::pair<platform::async::Sender<nlohmann::json>, platform::async::Receiver<nlohmann::json>>;
    ActorContext(std::shared_ptr<transport::process::CodexAppServer> server,
                 platform::async::Receiver<client::CodexAppServerCommand> commands, client::ActorPublishers publishers,
                 platform::async::Sender<types::notifications::ThreadStarted> descendant_sources,
                 auth::owned_runtime::AppOwnedCodexRuntime runtime, platform::async::Runtime& rt, ToolQueue tools);
};

// Refuses once the input is torn, else the actor's 5-second write.
platform::async::Task<Result<void>> write_to_app_server(ActorContext& ctx, nlohmann::json message);

// Closes the command queue, fails every pending request with "Codex
// app-server actor stopped after {reason}: {error}" and logs the stop.
void stop_actor_after_failure(ActorContext& ctx, std::string_view reason, const std::string& error);

// The actor's whole life: start-up replay, the event loop, the stop. Sets the
// stopped flag last, once the child has been shut down.
platform::async::Task<void> run_app_server_actor(std::unique_ptr<ActorContext> ctx);

} // namespace tovalo::agents::codex::app_server::actor

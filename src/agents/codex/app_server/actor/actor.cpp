/*
 * Runs the event loop that serves one app-server child. Start-up notifications are replayed first,
 * then a separate task reads the child's output while the loop waits on commands, messages and
 * tool responses, with the nearest deadline as its timeout. All three kinds of event are handled
 * one after another in this task, so the context needs no lock here. After steps that may write,
 * the loop checks for torn input and stops if it finds it. Every way out leads to the same ending:
 * child stopped, shutdown reply sent, context released, stopped flag set.
 */
#include "agents/codex/app_server/actor/actor.hpp"

#include "agents/codex/app_server/actor/commands.hpp"
#include "agents/codex/app_server/actor/messages.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tovalo::agents::codex::app_server::actor {

using json = nlohmann::json;
using platform::async::Task;

namespace {

constexpr std::string_view kTarget = kActorTarget;

// Makes both ends at once, so that the public constructor can hand the pair to the private one,
// which splits it into two members.
std::pair<platform::async::Sender<json>, platform::async::Receiver<json>> tool_queue() {
    return platform::async::channel<json>(kToolResponseCapacity);
}

// The child's output, one message at a time, handed over through a queue of
// one so that the actor can wait on it beside its other sources. Ends at the
// first read error (delivered) or when the actor stops listening.
Task<void> read_app_server_output(std::shared_ptr<transport::process::CodexAppServer> server,
                                  platform::async::Sender<Result<json>> out) {
    while (true) {
        auto read = co_await server->read_message();
        // Noted before the move below, after which `read` must not be examined.
        const bool failed = !read;
        auto sent = co_await out.send(std::move(read));
        if (!sent || failed) co_return;
    }
}

bool torn(const ActorContext& ctx) { return ctx.server->input_torn(); }

// Every pending request fails, every approval is declined, the child is shut down.
Task<void> finish_app_server_actor(ActorContext& ctx) {
    pending::fail_pending_app_server_requests(ctx.pending, "Codex app-server actor stopped");
    co_await ctx.approvals.decline_all(ctx.writer);
    co_await ctx.server->stop_child();
}

// The pass's bookkeeping: expiry, unrouted communications, pruning.
void run_expiry_pass(ActorContext& ctx) {
    auto communications = pending::expire_pending_app_server_requests(ctx.pending, ctx.buffer, ctx.now());
    notification_routing::broadcast_unrouted_agent_communications(ctx.publishers.broadcasts.communications,
                                                                  std::move(communications));
    ctx.clock.prune_resolved_events(ctx.pending);
}

// Takes the earlier of the pending and claim deadlines, and never a negative wait. With deadlines
// at 12 s and 9 s and the time at 10 s, the difference is -1 s, so the wait is zero. With no
// deadline there is no timeout, and only a source can wake the loop.
std::optional<platform::async::Duration> next_wake(const ActorContext& ctx) {
    std::optional<platform::async::Clock::MonoTime> due = pending::next_pending_deadline(ctx.pending);
    if (auto claim = ctx.approvals.next_claim_deadline()) due = due ? std::min(*due, *claim) : *claim;
    if (!due) return std::nullopt;
    return std::max(platform::async::Duration::zero(), *due - ctx.now());
}

// Closed is the starting value and stays when the command queue ends. Only Shutdown skips the full
// clean-up, because its branch has already done that work.
enum class Exit { Shutdown, Failure, Closed };

} // namespace

ActorContext::ActorContext(std::shared_ptr<transport::process::CodexAppServer> server_in,
                           platform::async::Receiver<client::CodexAppServerCommand> commands_in,
                           client::ActorPublishers publishers_in,
                           platform::async::Sender<types::notifications::ThreadStarted> descendant_sources_in,
                           auth::owned_runtime::AppOwnedCodexRuntime runtime_in, platform::async::Runtime& rt_in)
    : ActorContext(std::move(server_in), std::move(commands_in), std::move(publishers_in),
                   std::move(descendant_sources_in), std::move(runtime_in), rt_in, tool_queue()) {}

// Members are built in the order of their declaration: routes and publishers must stand before
// approvals, which takes them, and server before writer, which refers to it.
ActorContext::ActorContext(std::shared_ptr<transport::process::CodexAppServer> server_in,
                           platform::async::Receiver<client::CodexAppServerCommand> commands_in,
                           client::ActorPublishers publishers_in,
                           platform::async::Sender<types::notifications::ThreadStarted> descendant_sources_in,
                           auth::owned_runtime::AppOwnedCodexRuntime runtime_in, platform::async::Runtime& rt_in,
                           ToolQueue tools)
    : server(std::move(server_in)),
      commands(std::move(commands_in)),
      publishers(std::move(publishers_in)),
      approvals(routes, publishers.approval_events, rt_in.clock_ptr()),
      tool_responses(std::move(tools.first)),
      tool_response_queue(std::move(tools.second)),
      descendant_sources(std::move(descendant_sources_in)),
      runtime(std::move(runtime_in)),
      rt(&rt_in),
      writer(*server) {}

platform::async::Clock::MonoTime ActorContext::now() const { return rt->clock().monotonic_now(); }

Task<Result<void>> ActorResponseWriter::write_message(json message) {
    // Checked on each write, because an earlier write may have torn the input since the last
    // check.
    if (server_.input_torn()) co_return Err(AppError::external_service_error(std::string(kPartialLineError)));
    co_return co_await transport::process::write_app_server_message(server_, std::move(message));
}

Task<Result<void>> write_to_app_server(ActorContext& ctx, json message) { co_return co_await ctx.writer.write_message(std::move(message)); }

void stop_actor_after_failure(ActorContext& ctx, std::string_view reason, const std::string& error) {
    ctx.commands.close();
    pending::fail_pending_app_server_requests(ctx.pending,
                                              fmt::format("Codex app-server actor stopped after {}: {}", reason, error));
    LOG_WARN(kTarget, "Codex app-server actor stopped: {}", error);
}

Task<void> run_app_server_actor(std::unique_ptr<ActorContext> ctx_owner) {
    ActorContext& ctx = *ctx_owner;
    // Keeps its own hold on the flag, which is set after the context has been released.
    auto stopped = ctx.publishers.stopped;
    std::optional<platform::async::OneshotSender<std::monostate>> shutdown_reply;
    auto [messages_tx, messages] = platform::async::channel<Result<json>>(1);
    Exit exit = Exit::Closed;

    auto fail = [&](std::string_view reason, const std::string& error) {
        stop_actor_after_failure(ctx, reason, error);
        exit = Exit::Failure;
    };
    // A write abandoned mid-line leaves nothing sound to write after it.
    auto stop_if_torn = [&] {
        if (!torn(ctx)) return false;
        fail("write failure", std::string(kPartialLineError));
        return true;
    };

    bool running = true;
    // These notifications came before anything the reader will fetch, so they are handled before
    // it starts; this keeps the order of the wire.
    for (json& message : ctx.server->take_pending_notifications()) {
        auto handled = co_await messages::handle_app_server_read(ctx, std::move(message));
        if (!handled) {
            fail("startup notification replay failure", handled.error().to_string());
            running = false;
            break;
        }
        if (stop_if_torn()) {
            running = false;
            break;
        }
    }
    // After a failed replay no reader is started and the loop is skipped, but the clean-up below
    // still runs.
    if (running) platform::async::spawn(*ctx.rt, read_app_server_output(ctx.server, std::move(messages_tx)));

    commands::AppServerCommandHandler handler(ctx);
    platform::async::ReceiverSource<client::CodexAppServerCommand> command_source(ctx.commands);
    platform::async::ReceiverSource<Result<json>> message_source(messages);
    platform::async::ReceiverSource<json> tool_source(ctx.tool_response_queue);
    // The position here is the number select answers with: 0 for a command, 1 for a child message,
    // 2 for a tool response. Reordering the array means changing the branches below.
    const std::array<platform::async::SelectSource*, 3> sources{&command_source, &message_source, &tool_source};

    while (running) {
        // Runs on each round before the wait is computed, so that next_wake works from what is
        // still pending.
        run_expiry_pass(ctx);
        if (auto claim = ctx.approvals.next_claim_deadline(); claim && *claim <= ctx.now()) {
            auto expired = co_await ctx.approvals.expire_unclaimed_requests(ctx.writer);
            if (!expired) LOG_WARN(kTarget, "Failed to decline unclaimed codex app-server approvals: {}", expired.error().to_string());
            if (stop_if_torn()) break;
            // Declining may have taken time, so the round starts again with fresh expiry and
            // deadlines instead of going on to wait.
            continue;
        }
        auto ready = co_await platform::async::select(sources, next_wake(ctx));
        if (!ready) continue; // a timer is due
        if (*ready == 0) {
            auto command = command_source.take();
            if (!command) break; // every client handle is gone
            // Approvals are declined while the child still runs, since that needs its input. The
            // reply is only stored here and sent after the child has been stopped, so the caller
            // does not hear of the shutdown early.
            if (auto* shutdown = std::get_if<client::Shutdown>(&*command)) {
                shutdown_reply.emplace(std::move(shutdown->reply));
                co_await ctx.approvals.decline_all(ctx.writer);
                pending::fail_pending_app_server_requests(ctx.pending, "Codex app-server actor shutting down");
                exit = Exit::Shutdown;
                break;
            }
            auto handled = co_await handler.handle(std::move(*command));
            // A failed command does not end the actor unless it left the input torn; a failed read
            // or tool response write does.
            if (!handled) LOG_WARN(kTarget, "Codex app-server actor command failed: {}", handled.error().to_string());
            if (stop_if_torn()) break;
        } else if (*ready == 1) {
            auto read = message_source.take();
            // The reader delivers its error before it ends, so an ended queue without a message is
            // treated as a failure of its own.
            if (!read) {
                fail("read failure", "codex app-server output reader ended");
                break;
            }
            auto handled = co_await messages::handle_app_server_read(ctx, std::move(*read));
            if (!handled) {
                fail("read failure", handled.error().to_string());
                break;
            }
            if (stop_if_torn()) break;
        } else {
            auto response = tool_source.take();
            if (!response) continue;
            auto written = co_await write_to_app_server(ctx, std::move(*response));
            if (!written) {
                fail("tool response write failure", written.error().to_string());
                break;
            }
        }
    }

    if (exit == Exit::Shutdown) {
        co_await ctx.server->stop_child();
    } else {
        co_await finish_app_server_actor(ctx);
    }
    if (shutdown_reply) shutdown_reply->send(std::monostate{});
    // Releasing the context closes the queues: queued commands are dropped
    // unanswered and the output reader stops at its next message.
    ctx_owner.reset();
    messages.close();
    stopped->set();
}

} // namespace tovalo::agents::codex::app_server::actor

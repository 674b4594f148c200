// A client of no real app-server for registry tests: its commands go to a
// scripted actor that obeys a shutdown (stopping the "process") or ignores it.
#pragma once

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "platform/async/runtime.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace tovalo::agents::codex::app_server::registry::testing_support {

inline auth::owned_runtime::AppOwnedCodexRuntime runtime_of(std::string storage, std::string execution) {
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    runtime.storage_profile_id = std::move(storage);
    runtime.execution_profile_id = std::move(execution);
    return runtime;
}

class ScriptedClient final : public CodexAppServerClient {
public:
    // Exit: the actor obeys; Ignore: it takes the command and does nothing;
    // Stuck: no actor takes anything (the queue fills); Closed: the actor is gone.
    enum class OnShutdown { Exit, Ignore, Stuck, Closed };

    ScriptedClient(auth::owned_runtime::AppOwnedCodexRuntime runtime, platform::async::Runtime& rt,
                   OnShutdown on_shutdown = OnShutdown::Exit)
        : CodexAppServerClient(std::move(runtime)), stats_(std::make_shared<Stats>()) {
        if (on_shutdown == OnShutdown::Stuck) return;
        auto commands = std::move(*shared().parked_commands);
        shared().parked_commands.reset();
        if (on_shutdown == OnShutdown::Closed) return;
        platform::async::spawn(rt, serve(std::move(commands), shared().publishers.stopped, stats_, on_shutdown));
    }
    // The child ends on its own.
    void exit() { shared().publishers.stopped->set(); }
    int shutdowns_received() const { return stats_->shutdowns.load(); }
    int commands_received() const { return stats_->commands.load(); }
    // Fills a stuck client's queue.
    void fill_queue() {
        while (shared().commands.try_send(client::ForgetTurnRoute{"t", "u"})) {
        }
    }

private:
    struct Stats {
        std::atomic<int> shutdowns{0};
        std::atomic<int> commands{0};
    };
    static platform::async::Task<void> serve(platform::async::Receiver<client::CodexAppServerCommand> commands,
                                             std::shared_ptr<client::StoppedFlag> stopped,
                                             std::shared_ptr<Stats> stats, OnShutdown on_shutdown) {
        while (auto command = co_await commands.recv()) {
            ++stats->commands;
            auto* shutdown = std::get_if<client::Shutdown>(&*command);
            if (!shutdown) continue;
            ++stats->shutdowns;
            if (on_shutdown == OnShutdown::Ignore) continue;
            shutdown->reply.send(std::monostate{});
            stopped->set();
            co_return;
        }
    }
    std::shared_ptr<Stats> stats_;
};

} // namespace tovalo::agents::codex::app_server::registry::testing_support

// A worker job whose tools answer with their own name and arguments, and that
// counts how the runtime drives it.
#pragma once

#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/worker_core/codex.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace tovalo::services::agent_tools::worker_core::testing_support {

struct ToolCall {
    nlohmann::json id;
    std::string tool;
    nlohmann::json arguments;
    bool operator==(const ToolCall&) const = default;
};

// Stands in for a real job: the outcome is fixed at construction, and the counters and the call
// list show what the runtime did with it.
class ScriptedJob final : public WorkerJob {
public:
    explicit ScriptedJob(route::AppToolRoute route = {"chat-1", "run-1", "/work/project"},
                         WorkerOutcome outcome = std::string("summary"))
        : route_(std::move(route)), outcome_(std::move(outcome)) {}

    const route::AppToolRoute& route() const override { return route_; }
    std::string_view instructions() const override { return "Write the document."; }
    std::string_view prompt() const override { return "Begin with the outline."; }
    const WorkerTools& tools() const override { return tools_; }
    // The body may run after the call itself has returned, so the caller must keep `arguments`
    // alive until the task has finished. A call to "outline" is answered with "did outline".
    platform::async::Task<nlohmann::json> handle_tool(nlohmann::json id, std::string tool,
                                                      const nlohmann::json& arguments) override {
        {
            std::lock_guard lock(mutex_);
            // The id is copied here because the response below takes it by move. The block ends
            // the lock before the answer is built.
            calls_.push_back({id, tool, arguments});
        }
        co_return tool_success_response(std::move(id), "did " + tool);
    }
    platform::async::Task<void> mark_started() override {
        ++started;
        co_return;
    }
    // Returns a copy, so a second call would give the same outcome and show up as finished == 2.
    WorkerOutcome finish() override {
        ++finished;
        return outcome_;
    }
    // Hands out a copy made under the lock, so a test can inspect it while further calls arrive.
    std::vector<ToolCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Atomic because a test may read the counters while a runtime thread raises them.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};

private:
    route::AppToolRoute route_;
    WorkerOutcome outcome_;
    // The second tool has no inputSchema, so the runtime also meets a tool description without
    // one.
    WorkerTools tools_{{nlohmann::json{{"name", "outline"}, {"description", "Writes the outline."},
                                       {"inputSchema", {{"type", "object"}}}},
                        nlohmann::json{{"name", "review"}, {"description", "Reviews it."}}},
                       "doc",
                       "Private document tools."};
    mutable std::mutex mutex_;
    std::vector<ToolCall> calls_;
};

} // namespace tovalo::services::agent_tools::worker_core::testing_support

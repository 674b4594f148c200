// Tool calls for the desktop: its own namespace, or a thread that runs a
// private worker.
#include "agents/codex/app_server/app_tools.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/worker_core/codex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::app_tools {
namespace {

using json = nlohmann::json;
namespace worker = services::agent_tools::worker_core;

// Its answers do not matter to these tests; it exists so that the table has a non-null job to
// return.
class IdleWorker final : public worker::WorkerJob {
public:
    const services::agent_tools::route::AppToolRoute& route() const override { return route_; }
    std::string_view instructions() const override { return ""; }
    std::string_view prompt() const override { return ""; }
    const worker::WorkerTools& tools() const override { return tools_; }
    platform::async::Task<json> handle_tool(json, std::string, const json&) override { co_return json::object(); }
    platform::async::Task<void> mark_started() override { co_return; }
    worker::WorkerOutcome finish() override { return std::string(); }

private:
    services::agent_tools::route::AppToolRoute route_{"s", std::nullopt, std::nullopt};
    worker::WorkerTools tools_{{}, "worker", "Idle tools."};
};

class OneWorkerTable final : public worker::codex::CodexWorkerTable {
public:
    // A thread has a running worker exactly when this returns a non-null pointer; ids other than
    // "worker-thread" get null.
    std::shared_ptr<worker::WorkerJob> worker_for_thread(std::string_view thread_id) const override {
        return thread_id == "worker-thread" ? job_ : nullptr;
    }
    std::shared_ptr<worker::WorkerJob> job_ = std::make_shared<IdleWorker>();
};

// Without the id the message has the form of a notification, which cannot be answered. The tests
// use that to show that an id is required.
json call(json params, bool with_id = true) {
    json message = {{"method", "item/tool/call"}, {"params", std::move(params)}};
    if (with_id) message["id"] = 4;
    return message;
}

TEST(IsAppToolRequest, NamespaceOrRunningWorker) {
    EXPECT_TRUE(is_app_tool_request(call({{"namespace", "tovalo"}})));
    EXPECT_FALSE(is_app_tool_request(call({{"namespace", "tovalo"}}, false)));
    // The namespace is compared with its case, and the method below must match in full:
    // "item/tool/calls" is refused despite the right namespace.
    EXPECT_FALSE(is_app_tool_request(call({{"namespace", "Tovalo"}})));
    EXPECT_FALSE(is_app_tool_request(json{{"id", 1}, {"method", "item/tool/calls"}, {"params", {{"namespace", "tovalo"}}}}));
    // No worker runs on the thread.
    EXPECT_FALSE(is_app_tool_request(call({{"namespace", "worker"}, {"threadId", "worker-thread"}})));

    // The table is process-wide, so the previous one is kept and put back by hand. The checks in
    // between use EXPECT, which lets a failing test still reach that step.
    auto previous = worker::codex::set_codex_worker_table(std::make_shared<OneWorkerTable>());
    // The same message was refused above; the installed table alone makes the difference.
    EXPECT_TRUE(is_app_tool_request(call({{"namespace", "worker"}, {"threadId", "worker-thread"}})));
    EXPECT_FALSE(is_app_tool_request(call({{"namespace", "worker"}, {"threadId", "other"}})));
    EXPECT_FALSE(is_app_tool_request(call({{"threadId", "worker-thread"}}, false)));
    worker::codex::set_codex_worker_table(previous);
    // With the earlier table back, the worker's thread no longer qualifies a call by itself.
    EXPECT_FALSE(is_app_tool_request(call({{"threadId", "worker-thread"}})));
}

} // namespace
} // namespace tovalo::agents::codex::app_server::app_tools

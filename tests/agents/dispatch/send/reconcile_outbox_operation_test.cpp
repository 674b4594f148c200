#include "agents/dispatch/send/reconcile_outbox_operation.hpp"

#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::dispatch::send {
namespace {

class FoundInHistory final : public OutboxOperationReconciler {
public:
    platform::async::Task<ReconciledOutboxOperation>
    reconcile_outbox_operation(std::shared_ptr<platform::shell::AppHandle>, std::string session_id,
                               std::string operation_id, std::optional<std::string> thread_id) override {
        asked = session_id + "/" + operation_id + "/" + thread_id.value_or("-");
        chat::contracts::ChatSendResult result;
        result.status = chat::contracts::ChatSendStatus::Sent;
        result.operation_id = operation_id;
        co_return ReconciledOutboxOperation(result);
    }
    std::string asked;
};

class ReconcileOutboxOperationTest : public ::testing::Test {
protected:
    void TearDown() override { rt->shutdown(); }

    ReconciledOutboxOperation reconcile(std::optional<std::string> thread_id) {
        return testing::run(*rt, reconcile_outbox_operation(app, "session-1", "op-1", std::move(thread_id)));
    }

    std::unique_ptr<platform::async::Runtime> rt = testing::make_runtime();
    tovalo::testing::TempDir dir;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
};

TEST_F(ReconcileOutboxOperationTest, WithoutARegisteredLookupTheSessionIsReadFirst) {
    // No session repository: its error's display text, as every failure of the lookup.
    auto outcome = reconcile(std::nullopt);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Internal error: The session repository is not initialized.");
}

TEST_F(ReconcileOutboxOperationTest, TheRegisteredLookupIsAskedWithTheSessionOperationAndThread) {
    auto found = std::make_shared<FoundInHistory>();
    app->manage<OutboxOperationReconciler>(found);
    auto outcome = reconcile("thread-1");
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->operation_id, "op-1");
    EXPECT_EQ(found->asked, "session-1/op-1/thread-1");
}

} // namespace
} // namespace tovalo::agents::dispatch::send

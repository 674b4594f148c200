// Claiming an outbox operation for a Claude run in claude_operations.
#include "agents/claude/run/turn/joined.hpp"

#include "chat/operation_ledger/repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::run::turn::joined {
namespace {

using chat::send::ChatSendError;
using nlohmann::json;

// Each test starts with one session row and an app handle that manages the same pool and settings
// repository the request carries. A claim runs to its end on rt before the helper returns, so a
// second claim in a test meets whatever the first one left in the tables.
class ClaudeOperationClaim : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        insert_session_row("session-1");
        app->manage<platform::sql::Pool>(pool_);
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        app->manage<db_utils::SettingsRepository>(settings);
    }
    // Every call describes the same message, so two calls with one run id count as a repeat. Tests
    // make a different message by changing one field of the returned copy.
    chat::send::ChatSendRequest request(const std::string& run_id = "run-1") {
        chat::send::ChatSendRequest r;
        r.session_id = "session-1";
        r.operation_id = "op-1";
        r.run_id = run_id;
        r.prompt_text = "Hello";
        r.attachments = std::vector<json>{json{{"path", "/p/a.txt"}, {"name", "a.txt"}, {"kind", "file"}}};
        r.app = app;
        r.settings = settings;
        return r;
    }
    ClaimOutcome claim_now(chat::send::ChatSendRequest r) {
        // The native session id is fixed here, so claims in a test differ only by their request.
        return tovalo::testing::run(*rt, claim(std::move(r), "native-1"));
    }

    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<db_utils::SettingsRepository> settings;
};

TEST_F(ClaudeOperationClaim, TheSameRunClaimsAgainWithTheSameMessageIdAndRecordsSending) {
    auto first = claim_now(request());
    // The streamed text is evaluated only when the assertion fails. That matters because std::get
    // for the error would throw while the variant holds a Claimed.
    ASSERT_TRUE(std::holds_alternative<Claimed>(first)) << std::get<ChatSendError>(first).message;
    // This is a reference into first, which must stay alive and unchanged until the second claim's
    // message id is compared with it.
    const auto& op = std::get<Claimed>(first).operation;
    EXPECT_EQ(op.run_id, "run-1");
    EXPECT_EQ(op.display_text, "Hello");
    EXPECT_EQ(op.native_message_id.size(), 36u);
    ASSERT_EQ(op.attachments.size(), 1u);
    auto entry = chat::operation_ledger::repository::load_operation_ledger_entry(*settings, "session-1", "op-1");
    // Two layers are checked before the entry is read: the load succeeded, and it found an entry.
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->status, "sending");

    // No transcript host exists here: a second claim of the same run never asks it.
    auto again = claim_now(request());
    ASSERT_TRUE(std::holds_alternative<Claimed>(again));
    EXPECT_EQ(std::get<Claimed>(again).operation.native_message_id, op.native_message_id);
    // Two claims leave one row, so the repeat reused the stored claim instead of adding another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM claude_operations"), 1);
}

TEST_F(ClaudeOperationClaim, AChangedMessageIsRefusedUnadmitted) {
    ASSERT_TRUE(std::holds_alternative<Claimed>(claim_now(request())));
    // One expected error serves all three changes: the refusal does not tell which part of the
    // message differs.
    const auto conflict =
        ChatSendError::unadmitted(AppError::conflict(std::string(kClaudeOperationDiffers)).to_string());
    auto texted = request();
    // The prompt text stays "Hello" and only user_text is set, which is enough to make it another
    // message.
    texted.user_text = "Hello!";
    auto no_attachments = request();
    no_attachments.attachments.reset();
    auto other_attachment = request();
    other_attachment.attachments = std::vector<json>{json{{"path", "/p/b.txt"}, {"name", "b.txt"}, {"kind", "file"}}};
    // All three still name op-1 and run-1, so each is compared with the claim stored at the start
    // of the test.
    for (auto& changed : {texted, no_attachments, other_attachment}) {
        auto outcome = claim_now(changed);
        ASSERT_TRUE(std::holds_alternative<ChatSendError>(outcome));
        EXPECT_EQ(std::get<ChatSendError>(outcome), conflict);
    }
}

TEST_F(ClaudeOperationClaim, AnAttachmentThatIsATextOrNumberIsRefusedBeforeAnythingIsWritten) {
    for (const json& bad : {json("a.txt"), json(3)}) {
        SCOPED_TRACE(bad.dump());
        auto r = request();
        // An attachment is plain json, so the compiler accepts a string or a number here and only
        // the claim itself can refuse it.
        r.attachments = std::vector<json>{bad};
        auto outcome = claim_now(r);
        ASSERT_TRUE(std::holds_alternative<ChatSendError>(outcome));
        EXPECT_EQ(std::get<ChatSendError>(outcome).kind, ChatSendError::Kind::Unadmitted);
        EXPECT_FALSE(std::get<ChatSendError>(outcome).message.empty());
    }
    // No valid claim comes first in this test, so a count of 0 shows that neither refused request
    // left a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM claude_operations"), 0);
}

} // namespace
} // namespace tovalo::agents::claude::run::turn::joined

// Reconciling a session's chat settings belongs to the session commands:
// without their registered implementation the call fails as not initialized;
// a registered one is used.
#include "chat/chat_settings/session_chat_settings.hpp"

#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::project::sessions {
namespace {

// Answers with a session made from the id it was given and a fixed model, so both values in the
// result show that this object was reached through the free function. The test calls that function
// on one app handle before and after registering it.
class OneSession final : public SessionChatSettingsEnsurer {
public:
    platform::async::Task<Result<runtime::Session>> ensure_session_chat_settings(
        std::shared_ptr<platform::shell::AppHandle>, std::string base_session_id) override {
        runtime::Session session;
        session.id = std::move(base_session_id);
        session.chat_settings.model = "gpt-5";
        co_return session;
    }
};

TEST(SessionChatSettingsSeam, WithoutARegisteredImplementationTheCallFailsAndARegisteredOneIsUsed) {
    testing::TempDir dir;
    // The same handle serves both calls, so the second also shows that an earlier failure is not
    // remembered.
    auto app = std::make_shared<testing::RecordingAppHandle>(dir.path());
    auto rt = testing::make_runtime();
    auto missing = testing::run(*rt, ensure_session_chat_settings(app, "s1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AppError::internal_error("The session chat settings reconciler is not initialized."));

    // Registered under the interface type, which is what the lookup goes by; under OneSession it
    // would not be found.
    app->manage<SessionChatSettingsEnsurer>(std::make_shared<OneSession>());
    auto found = testing::run(*rt, ensure_session_chat_settings(app, "s1"));
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->id, "s1");
    EXPECT_EQ(found->chat_settings.model, "gpt-5");
}

} // namespace
} // namespace tovalo::commands::project::sessions

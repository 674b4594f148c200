// The voice transcription commands as the page calls them: the program's
// dispatcher on a fake shell with a real settings table, a scripted secret
// store, the manual clock on the global runtime (the provider cache follows
// it) and the transcription paths pointed at the scripted OpenAI and Gemini.
#pragma once

#include "app/program.hpp"
#include "commands/media/voice_transcription/provider_cache.hpp"
#include "commands/media/voice_transcription/providers/endpoints.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/db_test.hpp"
#include "support/fake_secret_store.hpp"
#include "support/fake_shell.hpp"
#include "support/ipc_answers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::media::voice_transcription {

// Tests go through the dispatcher with JSON, so argument parsing and error answers are covered
// along with the commands. The test and the commands share the same settings repository and secret
// store, so what a test stores is what a command sees.
class VoiceCommandsTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The runtime and the provider cache are global and outlive a single test. The manual
        // clock goes in before the cache is emptied, so no entry made under another clock or by an
        // earlier test is left when the commands start.
        platform::async::Runtime::set_global_clock_for_tests(clock_);
        clear_voice_transcription_provider_cache();
        shell_ = tovalo::testing::FakeShell::create(dir_.path());
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        // Registration goes by the template argument. The commands look these objects up by type,
        // so the fake store below must be registered as the SecretStore interface, not as its own
        // class.
        shell_->manage<db_utils::SettingsRepository>(settings_);
        shell_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        shell_->manage<platform::keyring::SecretStore>(store_);
        (void)platform::log::capture_drain();
    }
    // Undoes the global changes in reverse order: the cache is emptied while the manual clock is
    // still installed, then the clock is taken out so that later tests in the process do not run
    // on it.
    void TearDown() override {
        (void)platform::log::capture_take();
        clear_voice_transcription_provider_cache();
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
    }

    // Sends one command from the "main" window, the one SetUp added, and waits for its answer.
    platform::shell::IpcAnswer call(std::string command, const nlohmann::json& args = nlohmann::json::object(),
                                    std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        auto answer = shell_->call("main", std::move(command), platform::shell::IpcJsonBody{args.dump()}, {}, wait);
        // A fatal assertion cannot be used in a function that returns a value. A missing answer is
        // recorded as a failure and an empty IpcAnswer returned, so further failures in the same
        // test may only be consequences of this one.
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }
    static nlohmann::json json_of(const platform::shell::IpcAnswer& answer) { return tovalo::testing::answer_json(answer); }
    static std::string message_of(const platform::shell::IpcAnswer& answer) { return tovalo::testing::answer_error_message(answer); }

    std::optional<std::string> stored(std::string_view key) const { return MUST(settings_->get_setting(key)); }
    // Goes straight to the repository, not through a command, so no command-side effect comes with
    // it.
    void store_setting(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_->set_setting(key, value)); }
    // The service name has to match the one the commands look under; a key stored under another
    // service would not be found.
    void put_key(std::string_view name, std::string value) { store_->put("app.tovalo.preview", name, std::move(value)); }

    // Created with the fixture object, because SetUp hands it to the runtime before anything else
    // of its own. Tests move this clock to let cached providers age.
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    // Kept under its fake type so that tests can fill it through put_key, while the commands see
    // it only as a SecretStore.
    std::shared_ptr<tovalo::testing::FakeSecretStore> store_ = std::make_shared<tovalo::testing::FakeSecretStore>();
};

} // namespace tovalo::commands::media::voice_transcription

// Codex sign-in profiles in the database and folders, and the scripted Codex
// app-server installed where the program looks for its app-server, so that
// the program's own registry leases the active profile's app-server and
// starts it for real.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"
#include "agents/codex/app_server/sidecar_tools.hpp"
#include "agents/codex/app_server/transport/process.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/usage_limits/usage_limits.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "system_fixture.hpp"
#include "usage_history/codex_tokens.hpp"

#include <filesystem>
#include <fstream>

namespace tovalo::remote_api::handlers::system::testing {

namespace fs = std::filesystem;
namespace codex_registry = agents::codex::app_server::registry;

// Canonical ids: lower case with hyphens. All of them contain letters, so an upper-case copy is
// always a different string.
inline constexpr std::string_view kProfileA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
inline constexpr std::string_view kProfileB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
inline constexpr std::string_view kProfileC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
inline constexpr std::string_view kProfileD = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
inline constexpr std::string_view kProfileE = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
inline constexpr std::string_view kProfileF = "ffffffff-ffff-4fff-8fff-ffffffffffff";

// Points the program's tool lookup at copies in the temporary folder and writes each profile's
// script and record into that profile's home. TearDown stops the app-servers first, then undoes
// the redirections and resets the caches, and leaves the base fixture for last.
class CodexSystemTest : public SystemNamespaceTest {
protected:
    void SetUp() override {
        SystemNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        codex_registry::reset_codex_shutdown_mark_for_tests();
        agents::codex::usage_limits::reset_codex_usage_limits_cache_for_tests();
        usage_history::codex_tokens::reset_cache_for_tests();
        fs::create_directories(bin_);
        fs::copy_file(TOVALO_FAKE_CODEX_APP_SERVER, bin_ / "codex-app-server");
        // Stands in for the second tool: it exits at once with success and does nothing else.
        fs::copy_file("/bin/true", bin_ / "codex-code-mode-host");
        agents::codex::app_server::sidecar_tools::set_sidecar_candidate_dirs_for_tests({bin_});
        agents::codex::app_server::sidecar_tools::set_support_root_for_tests(dir_.path() / "cache");
    }
    void TearDown() override {
        // Real time again, so that the stops' bounded waits can pass.
        if (manual_clock_) platform::async::Runtime::set_global_clock_for_tests(nullptr);
        // Stops every client in the registry while the tool folders and profile homes are still in
        // place. The 30 s limit turns a hanging stop into a failed expectation.
        auto stopped = platform::async::block_on(platform::async::Runtime::global(),
                                                 codex_registry::shutdown::shutdown_registered_clients(registry_, {}), 30s);
        EXPECT_TRUE(stopped && *stopped) << "the app-servers did not stop";
        // The process ids come from the record files, so this has to run before the base TearDown.
        // A profile whose app-server never started has no record file and passes without a check.
        for (const auto& id : {kProfileA, kProfileB}) {
            for (const json& r : records(id)) {
                if (r["kind"] == "start") EXPECT_TRUE(tovalo::testing::process_gone(r["pid"].get<pid_t>(), 5000ms));
            }
        }
        agents::codex::app_server::sidecar_tools::set_sidecar_candidate_dirs_for_tests({});
        agents::codex::app_server::sidecar_tools::set_support_root_for_tests(std::nullopt);
        agents::codex::usage_limits::reset_codex_usage_limits_cache_for_tests();
        usage_history::codex_tokens::reset_cache_for_tests();
        // Comes after the shutdown above, so that a mark set by it does not carry over into the
        // next test.
        codex_registry::reset_codex_shutdown_mark_for_tests();
        SystemNamespaceTest::TearDown();
    }

    // The name is bound before the email, the reverse of the parameter order, to match the
    // columns. $5 is used twice, so updated_at equals created_at.
    void profile(std::string_view id, std::string_view status, std::int64_t created_at,
                 std::optional<std::string> email = std::nullopt, std::optional<std::string> name = std::nullopt) {
        exec("INSERT INTO codex_profiles (profile_id, status, display_name, account_email, created_at, updated_at) "
             "VALUES ($1, $2, $3, $4, $5, $5)",
             {std::string(id), std::string(status), name, email, created_at});
    }
    void link(std::string_view session, std::string_view profile_id, std::string_view status,
              std::optional<std::string> rollout_path = std::nullopt) {
        insert_codex_session_link(session, profile_id, status, std::move(rollout_path));
    }
    // Writes the setting directly, past the checks of the activation method, which lets a test
    // make an unavailable profile the active one.
    void activate(std::string_view id) { store(agents::codex::auth::kActiveCodexProfileSettingKey, id); }
    std::optional<std::string> active() { return stored(agents::codex::auth::kActiveCodexProfileSettingKey); }

    fs::path profile_root(std::string_view id) const {
        return app_->directories().local_data / "codex" / "profiles" / std::string(id);
    }
    fs::path home(std::string_view id) const { return profile_root(id) / "home"; }

    // The app-server of `id` answers "initialize", then by `rules`.
    void scenario(std::string_view id, json rules) {
        // The reply to "initialize" lists whatever extensions the program requires, so the script
        // keeps up when that list changes.
        json extensions = json::array();
        for (auto name : agents::codex::app_server::transport::process::required_protocol_extensions())
            extensions.push_back(std::string(name));
        // This rule always comes first: two rules from the caller give a script of three. A test
        // therefore passes only the rules that follow the handshake.
        json all = json::array({{{"method", "initialize"}, {"actions", {{{"reply", {{"protocolExtensions", extensions}}}}}}}});
        for (auto& r : rules) all.push_back(std::move(r));
        fs::create_directories(home(id));
        // The temporary stream closes at the end of the statement, so the script is completely
        // written when the method returns.
        std::ofstream(home(id) / "fake-scenario.json") << json{{"rules", all}}.dump();
    }
    std::vector<json> records(std::string_view id) const {
        std::vector<json> out;
        // If the file does not exist, the first getline fails and the result is empty.
        std::ifstream in(home(id) / "fake-record.jsonl");
        for (std::string line; std::getline(in, line);) {
            // Parsing without exceptions marks a bad line as discarded. A line that a running
            // app-server has only half written is skipped here and turns up in a later call.
            auto value = json::parse(line, nullptr, false);
            if (!value.is_discarded()) out.push_back(std::move(value));
        }
        return out;
    }
    // How many `method` requests the app-server of `id` has read.
    int requests(std::string_view id, std::string_view method) const {
        int n = 0;
        for (const json& r : records(id)) {
            // The is_object() test must come first, since value() throws on other types. A message
            // without a method, such as a response, yields "" and is not counted.
            if (r["kind"] == "received" && r["message"].is_object() && r["message"].value("method", "") == method) ++n;
        }
        return n;
    }

    fs::path bin_ = dir_.path() / "bin";
};

} // namespace tovalo::remote_api::handlers::system::testing

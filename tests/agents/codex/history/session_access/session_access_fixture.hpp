// What the tests of attaching, listing, outbox checks and rollout repair
// share: a real database with sessions, profiles and links (the link world),
// the program's app-server registry starting one scripted fake app-server per
// profile home (so two profiles mean two live app-servers), the scenario each
// fake plays, and what each fake read.
#pragma once

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"
#include "agents/codex/app_server/registry/registered_clients.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/session/links_testing.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/sync.hpp"
#include "support/async_runtime.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tovalo::agents::codex::history::testing_support {

using namespace app_server::testing_support;
using auth::owned_runtime::AppOwnedCodexRuntime;
using session::testing_support::CodexLinkWorld;
using session::testing_support::kNilProfile;
using session::testing_support::kProfileA;
using session::testing_support::kProfileB;

class CodexSessionAccessTest : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        app_server::registry::reset_codex_shutdown_mark_for_tests();
        registry_->set_runtime_for_tests(*rt_);
        wire(world_.app());
    }
    void TearDown() override {
        // The children are ended first, so that their stops need no clock.
        for (auto& client : registered_clients()) client->kill_process();
        (void)on_actor_runtime(app_server::registry::shutdown::shutdown_registered_clients(
            registry_, app_server::registry::shutdown::Selection{}));
        for (auto profile : {kProfileA, kProfileB}) {
            for (const json& r : records_of(profile)) {
                if (r["kind"] == "start") EXPECT_TRUE(tovalo::testing::process_gone(r["pid"].get<pid_t>(), 5000ms));
            }
        }
        FakeClientTest::TearDown();
        app_server::registry::reset_codex_shutdown_mark_for_tests();
    }

    // The repositories, the registry and the scripted runtimes in `app`,
    // whose profile homes the fakes run in; profile A is the active one.
    void wire(std::shared_ptr<platform::shell::AppHandle> app) {
        app_ = std::move(app);
        if (app_ == world_.app()) {
            runtimes_ = &world_.runtimes();
        } else {
            auto own = std::make_shared<session::testing_support::ScriptedCodexRuntimes>(app_);
            app_->manage<auth::CodexAuthService>(own);
            runtimes_ = own.get();
            own_runtimes_ = std::move(own);
        }
        app_->manage<platform::sql::Pool>(world_.pool());
        app_->manage<db_utils::SettingsRepository>(world_.settings());
        app_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(world_.pool()));
        app_->manage<app_server::registry::CodexAppServerRegistry>(registry_);
        for (auto profile : {kProfileA, kProfileB}) {
            auto runtime = AppOwnedCodexRuntime::for_profile(*app_, profile);
            ASSERT_TRUE(runtime) << runtime.error().to_string();
            std::filesystem::create_directories(runtime->storage_home / "sessions");
            std::filesystem::create_directories(runtime->storage_home / "archived_sessions");
            std::filesystem::create_directories(runtime->sidecar_cwd);
            runtimes_by_profile_[std::string(profile)] = *runtime;
        }
        // FakeClientTest's records are those of profile A's fake.
        layout_.runtime = runtimes_by_profile_[std::string(kProfileA)];
        ASSERT_TRUE(world_.settings()->set_setting("agent.chat.codex_profile_id", kProfileA));
    }

    std::filesystem::path home(std::string_view profile) { return runtimes_by_profile_[std::string(profile)].storage_home; }

    // The profile's fake answers "initialize", then `rules`, then its stores
    // (`stores` holds "threads", "sources", "thread_items", "thread_list").
    void serve(std::string_view profile, json rules, json stores = json::object()) {
        json extensions = json::array();
        for (auto name : app_server::transport::process::required_protocol_extensions()) {
            extensions.push_back(std::string(name));
        }
        json all = json::array({rule("initialize", {{{"reply", {{"protocolExtensions", extensions}}}}})});
        for (auto& r : rules) all.push_back(r);
        json scenario = stores.is_object() ? stores : json::object();
        scenario["rules"] = std::move(all);
        std::ofstream(home(profile) / "fake-scenario.json", std::ios::trunc) << scenario.dump();
    }

    // Starts the profile's app-server through the registry and lets its lease go.
    void start_server(std::string_view profile) {
        auto leased = on_caller(app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
            registry_, runtimes_by_profile_[std::string(profile)]));
        ASSERT_TRUE(leased) << leased.error().to_string();
    }

    std::vector<json> records_of(std::string_view profile) {
        std::vector<json> out;
        std::ifstream in(home(profile) / "fake-record.jsonl");
        for (std::string line; std::getline(in, line);) {
            if (in.eof()) break;
            out.push_back(json::parse(line));
        }
        return out;
    }
    // The params of every `method` request the profile's fake read, in order.
    std::vector<json> requests(std::string_view profile, const std::string& method) {
        std::vector<json> out;
        for (const json& r : records_of(profile)) {
            if (r["kind"] == "received" && r["message"].is_object() && r["message"].value("method", "") == method) {
                out.push_back(r["message"].value("params", json()));
            }
        }
        return out;
    }

    std::vector<std::shared_ptr<app_server::CodexAppServerClient>> registered_clients() {
        return on_actor_runtime(app_server::testing_support::registered_clients(registry_));
    }
    bool leases_held() {
        return registry_->has_active_server_leases_for_profile(kProfileA) ||
               registry_->has_active_server_leases_for_profile(kProfileB);
    }

    template <class T>
    static std::string error_text(const Result<T>& r) {
        return r ? std::string("(success)") : r.error().to_string();
    }

    CodexLinkWorld world_{dir_.path() / "world"};
    std::shared_ptr<platform::shell::AppHandle> app_;
    session::testing_support::ScriptedCodexRuntimes* runtimes_ = nullptr;
    std::shared_ptr<session::testing_support::ScriptedCodexRuntimes> own_runtimes_;
    std::shared_ptr<app_server::registry::CodexAppServerRegistry> registry_ =
        std::make_shared<app_server::registry::client_lifecycle::AppCodexAppServerRegistry>();
    std::map<std::string, AppOwnedCodexRuntime> runtimes_by_profile_;
};

} // namespace tovalo::agents::codex::history::testing_support

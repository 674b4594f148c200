// What the Codex send tests share: a client on the scripted fake app-server,
// leased through a scripted registry that counts its leases; the session
// links as a scripted mapping service; the runtime of a send as a scripted
// auth service; and a real settings database.
#pragma once

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/session/mapping.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/sql/sql.hpp"
#include "support/recording_app_handle.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tovalo::agents::codex::turns::send::testing_support {

using namespace app_server::testing_support;
using session::mapping::CodexSessionMappingResolution;

// The two counters answer different questions: `held` falls again when a lease is destroyed, while
// `taken` only grows. They are atomic so that a lease can come and go on one thread while the test
// reads the counts on another.
struct LeaseCount {
    std::atomic<int> held{0};
    std::atomic<int> taken{0};
};

// A lease whose only effect is its lifetime: building one raises both counters and destroying it
// lowers `held`. A test can therefore tell that a send let go of its lease by finding `held` back
// at 0.
class CountedLease final : public app_server::registry::CodexAppServerLease {
public:
    explicit CountedLease(std::shared_ptr<LeaseCount> count) : count_(std::move(count)) {
        ++count_->held;
        ++count_->taken;
    }
    ~CountedLease() override { --count_->held; }

private:
    // Shared with the registry rather than borrowed, so the destructor can still count down if the
    // registry has gone first.
    std::shared_ptr<LeaseCount> count_;
};

// Hands out the test's client for any runtime, or the scripted failure.
class ClientRegistry final : public app_server::registry::CodexAppServerRegistry {
public:
    // Fails on purpose: a send that leased the global app-server instead of the one for its
    // runtime would show up as an error here.
    platform::async::Task<Result<app_server::registry::LeasedCodexAppServer>> lease_global_codex_app_server() override {
        co_return Err(AppError::internal_error("not part of this script"));
    }
    // The profile is noted before the failure is looked at, so a refused lease still appears in
    // `leased_profiles` but leaves `taken` unchanged.
    platform::async::Task<Result<app_server::registry::LeasedCodexAppServer>> lease_codex_app_server_for_runtime(
        auth::owned_runtime::AppOwnedCodexRuntime runtime) override {
        {
            // Guards the list alone and is released at the end of the block. `failure` and
            // `client` are read without the lock, so a test sets them before it starts a send.
            std::lock_guard lock(mutex);
            leased_profiles.push_back(runtime.storage_profile_id);
        }
        if (failure) co_return Err(*failure);
        app_server::registry::LeasedCodexAppServer leased;
        leased.client = client;
        // Created only once no failure is scripted, so the counters cover leases that were really
        // handed out.
        leased.lease = std::make_unique<CountedLease>(count);
        co_return leased;
    }
    std::mutex mutex;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::shared_ptr<LeaseCount> count = std::make_shared<LeaseCount>();
    // Stays in force until it is reset: it fails each lease for a runtime, not just the next one.
    std::optional<AppError> failure;
    std::vector<std::string> leased_profiles;
};

// The links of base sessions as scripted; a session without one resolves to
// no thread. Validation passes the resolution on unless told to fail.
class ScriptedSessionMappings final : public session::mapping::CodexSessionMappingService {
public:
    // The id is recorded before the scripted failure is returned, so `resolved` also lists
    // attempts that failed. A missing link is a successful answer with an empty resolution, not an
    // error.
    platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository>, std::string base_session_id) override {
        // The guard can span the whole body because nothing in it awaits. An added `co_await`
        // would keep the mutex locked across a suspension, and the coroutine might resume on
        // another thread, which must not unlock it.
        std::lock_guard lock(mutex);
        resolved.push_back(base_session_id);
        if (resolve_failure) co_return Err(*resolve_failure);
        const auto found = links.find(base_session_id);
        co_return found == links.end() ? CodexSessionMappingResolution{} : found->second;
    }
    platform::async::Task<Result<CodexSessionMappingResolution>> validate_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository>, CodexSessionMappingResolution resolution) override {
        std::lock_guard lock(mutex);
        // Counted before the failure check, so a validation that fails is counted too.
        ++validated;
        if (validate_failure) co_return Err(*validate_failure);
        co_return resolution;
    }
    std::mutex mutex;
    std::map<std::string, CodexSessionMappingResolution> links;
    std::optional<AppError> resolve_failure;
    std::optional<AppError> validate_failure;
    std::vector<std::string> resolved;
    int validated = 0;
};

// The runtime of a send: the test's runtime, or the scripted failure.
class ScriptedSendRuntimes final : public auth::CodexAuthService {
public:
    // The runtime is kept as a member and copied into each answer, so one service can serve
    // several sends.
    explicit ScriptedSendRuntimes(auth::owned_runtime::AppOwnedCodexRuntime runtime) : runtime_(std::move(runtime)) {}
    // Succeeds with an empty optional, which says that no profile is active; it is not a failure.
    platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(
        std::shared_ptr<platform::shell::AppHandle>) override {
        co_return std::optional<std::string>{};
    }
    // The requested profile does not choose the runtime: it is only noted in `asked`, and the same
    // runtime is returned whatever was requested. An absent profile is stored as an empty
    // optional, so it stays distinct from an empty string.
    platform::async::Task<Result<auth::owned_runtime::AppOwnedCodexRuntime>>
    resolve_and_freeze_agent_chat_codex_runtime_for_send(std::shared_ptr<platform::shell::AppHandle>,
                                                         std::optional<std::string> profile_id) override {
        std::lock_guard lock(mutex);
        asked.push_back(profile_id);
        if (failure) co_return Err(*failure);
        co_return runtime_;
    }
    std::mutex mutex;
    std::optional<AppError> failure;
    std::vector<std::optional<std::string>> asked;

private:
    auth::owned_runtime::AppOwnedCodexRuntime runtime_;
};

// The defaults, status "available" and profile "p1", match the values `record_source` writes to
// the database, so a scripted link and a recorded one describe the same profile. Passing no thread
// gives a link without a root thread.
inline CodexSessionMappingResolution link_of(std::optional<std::string> thread, std::optional<std::string> path,
                                             std::string status = "available", std::string profile = "p1") {
    CodexSessionMappingResolution r;
    r.profile_id = std::move(profile);
    r.codex_thread_id = std::move(thread);
    r.rollout_path = std::move(path);
    r.status = std::move(status);
    return r;
}

// Joins the fake client of the base class to a fresh database and registers the scripted registry
// and mappings with the app. It does not register `ScriptedSendRuntimes`, and it leaves
// `registry_->client` empty for the derived fixture to fill.
class SendFixture : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        const auto db = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(db));
        auto pool = platform::sql::Pool::connect(db, platform::sql::app_pool_options());
        ASSERT_TRUE(pool);
        pool_ = *pool;
        // Runs the whole schema on the empty file; the tables `record_source` inserts into come
        // from here.
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        // Registered under the interface type given as the template argument, because the code
        // under test asks for the interface and not for the scripted class.
        app_->manage<app_server::registry::CodexAppServerRegistry>(registry_);
        app_->manage<session::mapping::CodexSessionMappingService>(mappings_);
    }
    void TearDown() override {
        // The registry lives as long as the fixture object, so without this reset it would keep
        // the client alive through the base teardown. It also runs when `SetUp` stopped early,
        // where resetting an empty pointer does nothing.
        registry_->client.reset();
        FakeClientTest::TearDown();
    }

    // A recorded history source of `base` for `thread`.
    void record_source(std::string_view app_session, std::string_view base, std::string_view thread,
                       std::string_view path) {
        // The link row names both a profile and a base session, so those two are written first. A
        // failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(settings_->upsert_codex_profile("p1", std::nullopt, "authenticated"));
        // `OR IGNORE` lets a test record several sources for the same base session.
        ASSERT_TRUE(pool_->execute(
            "INSERT OR IGNORE INTO sessions (id, name, project_directory, project_root_directory, project_hash, "
            "created_at, updated_at) VALUES ($1, 'n', '/p', '/p', 'h', 500, 1000)",
            {base}));
        auto inserted = pool_->execute(
            "INSERT INTO codex_session_links (app_session_id, base_session_id, profile_id, codex_thread_id, "
            "rollout_path, status) VALUES ($1, $2, 'p1', $3, $4, 'available')",
            {app_session, base, thread, path});
        ASSERT_TRUE(inserted) << inserted.error().to_string();
    }
    // Counts over everything recorded so far, not since the last call. The `is_object` check must
    // come first because `value()` throws on JSON that is not an object; a message without a
    // method compares as an empty string and is not counted.
    int count_received(const std::string& method) {
        int n = 0;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].is_object() && r["message"].value("method", "") == method) ++n;
        }
        return n;
    }

    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    // `dir_` can be used in this initializer because the members of a base class are constructed
    // before those of the derived class.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<ClientRegistry> registry_ = std::make_shared<ClientRegistry>();
    std::shared_ptr<ScriptedSessionMappings> mappings_ = std::make_shared<ScriptedSessionMappings>();
};

} // namespace tovalo::agents::codex::turns::send::testing_support

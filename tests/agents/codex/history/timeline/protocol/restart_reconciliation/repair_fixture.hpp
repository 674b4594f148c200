// What the restart overlay repair tests share: a real database with the full
// schema, the overlay fixture's application handle and watched threads, a
// scripted saved-history lookup and a scripted app-server registry. The
// repair state is process-wide, so every test works in a session of its own.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/history/timeline/protocol/reconciliation/exact_identities.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair_context.hpp"
#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"
#include "db_utils/live_timeline_overlay_repository/overlay_blocks.hpp"
#include "platform/async/sync.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tovalo::testing::restart_repair {

using agents::codex::history::timeline::protocol::reconciliation::ExactIdentityLookup;
using agents::codex::history::timeline::protocol::restart_reconciliation::RepairingTimelineTarget;
using agents::codex::history::timeline::protocol::restart_reconciliation::RestartOverlayRepairContext;
using agents::codex::history::timeline::protocol::restart_reconciliation::RestartOverlayRepairSessionLease;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock;
using Keys = std::set<std::string, std::less<>>;

// Saved history per thread: the identity keys it shows. Records every
// question; can hold a question until the test lets it go, and run a step of
// the test while the scan is under way.
class ScriptedSavedHistory final
    : public agents::codex::history::timeline::protocol::reconciliation::ExactIdentityTimelines {
public:
    struct Asked {
        std::string thread_id;
        std::string label;
        Keys keys;
    };

    platform::async::Task<Result<ExactIdentityLookup>> canonical_timeline_for_exact_identities_with_visibility_retries(
        std::shared_ptr<agents::codex::app_server::CodexAppServerClient>, std::shared_ptr<db_utils::SettingsRepository>,
        std::string, std::string thread_id, std::optional<std::string>, std::string label, Keys keys) override {
        std::function<void()> step;
        std::optional<AppError> failure;
        ExactIdentityLookup lookup;
        {
            std::lock_guard lock(mutex);
            asked.push_back({thread_id, label, keys});
            step = during;
            failure = fail_with;
            const auto shown = history.find(thread_id);
            for (const auto& key : keys) {
                if (shown != history.end() && shown->second.contains(key)) {
                    lookup.found_identity_keys.insert(key);
                } else {
                    ++lookup.unresolved_count;
                }
            }
        }
        ++waiting;
        // A permit added to the gate lets every held question go: each gives it back.
        if (hold) auto passed = co_await gate->acquire();
        --waiting;
        if (step) step();
        if (failure) co_return Err(*failure);
        co_return lookup;
    }

    std::vector<Asked> questions() {
        std::lock_guard lock(mutex);
        return asked;
    }

    std::mutex mutex;
    std::map<std::string, Keys, std::less<>> history;
    std::vector<Asked> asked;
    std::function<void()> during;
    std::optional<AppError> fail_with;
    std::atomic<bool> hold{false};
    std::atomic<int> waiting{0};
    std::shared_ptr<platform::async::Semaphore> gate = std::make_shared<platform::async::Semaphore>(0);
};

class ScriptedRepairRegistry final : public agents::codex::app_server::registry::CodexAppServerRegistry {
public:
    platform::async::Task<Result<agents::codex::app_server::registry::LeasedCodexAppServer>>
    lease_global_codex_app_server() override {
        co_return Err(AppError::internal_error("not part of this script"));
    }
    platform::async::Task<Result<agents::codex::app_server::registry::LeasedCodexAppServer>>
    lease_codex_app_server_for_runtime(agents::codex::auth::owned_runtime::AppOwnedCodexRuntime) override {
        ++leases;
        if (failure) co_return Err(*failure);
        agents::codex::app_server::registry::LeasedCodexAppServer server;
        server.lease = std::make_unique<agents::codex::app_server::registry::CodexAppServerLease>();
        co_return server;
    }
    std::atomic<int> leases{0};
    std::optional<AppError> failure;
};

// `block` as a row of `run` under `thread`.
inline LiveTimelineOverlayBlock of_run(LiveTimelineOverlayBlock block, const std::optional<std::string>& run,
                                       const std::string& thread = "thread-1") {
    if (run) {
        block.wire["runId"] = *run;
    } else {
        block.wire.erase("runId");
    }
    block.settlement.run_id = run;
    block.settlement.canonical_thread_id = thread;
    return block;
}

// A stored row of `run` under `thread`: a system notice, valid as stored.
inline LiveTimelineOverlayBlock notice(const std::string& id, const std::optional<std::string>& run,
                                       const std::string& thread = "thread-1") {
    return of_run(db_utils::live_timeline_overlay_repository::testing::system_block(id), run, thread);
}

inline std::vector<std::string> block_ids(const std::vector<LiveTimelineOverlayBlock>& blocks) {
    std::vector<std::string> ids;
    for (const auto& block : blocks) ids.push_back(block.settlement.block_id);
    return ids;
}

class RestartRepairTest : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        settings = app->try_state<db_utils::SettingsRepository>();
        app->manage<agents::codex::app_server::registry::CodexAppServerRegistry>(registry);
        agents::codex::history::timeline::protocol::reconciliation::install_exact_identity_timelines(history);
    }
    void TearDown() override {
        history->hold = false;
        history->gate->add_permits(64);
        agents::codex::history::timeline::protocol::reconciliation::install_exact_identity_timelines(nullptr);
        // The repairs an owned context began are process-wide: a later test in
        // this process would find them still running.
        agents::codex::history::timeline::protocol::restart_reconciliation::clear_restart_overlay_repair_state_for_session(
            session);
        OverlayTest::TearDown();
    }

    void store(const std::string& target, std::vector<LiveTimelineOverlayBlock> blocks) {
        auto current = repository.load(session, target);
        ASSERT_TRUE(current) << current.error().to_string();
        auto stored = repository.replace(session, target, current->revision, std::move(blocks));
        ASSERT_TRUE(stored) << stored.error().to_string();
    }
    void mark_pending(const std::string& run) {
        ASSERT_TRUE(repository.record_pending_settled_run_reconciliation(session, run));
    }
    std::vector<std::string> markers() {
        auto runs = repository.pending_settled_run_reconciliation_runs(session);
        EXPECT_TRUE(runs);
        return runs ? *runs : std::vector<std::string>{};
    }
    static std::string identity(const std::string& id) {
        return db_utils::live_timeline_overlay_repository::live_timeline_overlay_identity_key("system", id);
    }

    // The window's observation of the target with `token`.
    RestartOverlayRepairSessionLease observe(const std::string& target = "t1", const std::string& token = "tok-1") {
        using namespace agents::codex::history::timeline::protocol::restart_reconciliation;
        auto guard = run(*rt, lock_restart_history_source_boundary(session));
        return observe_restart_history_source(guard, session, target, token);
    }
    // A context that owns a repair of the target, as a repair task holds it;
    // each under a token of its own, so that no earlier repair holds the key.
    RestartOverlayRepairContext owned_context(const std::string& target = "t1") {
        using namespace agents::codex::history::timeline::protocol::restart_reconciliation;
        const std::string token = "context-token-" + std::to_string(++contexts_);
        auto lease = std::make_shared<const RestartOverlayRepairSessionLease>(observe(target, token));
        RepairingTimelineTarget key{session, target, token};
        auto begun = begin_restart_overlay_repair(*lease, key, true);
        EXPECT_TRUE(begun.started);
        return RestartOverlayRepairContext{.app = app,
                                           .client = nullptr,
                                           .settings = settings,
                                           .overlays = repository,
                                           .session_id = session,
                                           .timeline_target_id = target,
                                           .lease = std::move(lease),
                                           .key = std::move(key),
                                           .project_directory = std::nullopt,
                                           .generation = begun.generation};
    }
    // What a history source writer does: every repair of the session loses its key.
    void change_history_source() {
        using namespace agents::codex::history::timeline::protocol::restart_reconciliation;
        auto guard = run(*rt, lock_restart_history_source_mutation_for_session(session));
    }

    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::shared_ptr<ScriptedSavedHistory> history = std::make_shared<ScriptedSavedHistory>();
    std::shared_ptr<ScriptedRepairRegistry> registry = std::make_shared<ScriptedRepairRegistry>();

private:
    int contexts_ = 0;
};

} // namespace tovalo::testing::restart_repair

// A settled run's overlay over a real database: rows of the run built as the
// live timeline builds them, the run's pending clean-up marker, and a canonical
// history scripted per thread (which keys it shows, or an error), so that the
// reconciliation of one target and of a whole session can be driven exactly.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/session_access/chat/settled_run_overlay_reconciliation.hpp"
#include "agents/codex/history/timeline/protocol/reconciliation/exact_identities.hpp"
#include "chat/runs/live_timeline/overlay/live_rows.hpp"
#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"
#include "platform/async/sync.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tovalo::testing::settled_run {

namespace lr = tovalo::testing::live_rows;
namespace reconciliation = agents::codex::history::timeline::protocol::reconciliation;
namespace settled = agents::codex::history::session_access::chat::settled_run_overlay_reconciliation;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot;
using KeySet = std::set<std::string, std::less<>>;
using lr::ChatTimelineBlock;

// Per thread: the keys history shows, or the error its scan ends with. A
// thread without an answer shows nothing.
class ScriptedCanonicalHistory final : public reconciliation::ExactIdentityTimelines {
public:
    // A set error wins over the other two fields, because the scan returns it before any key is
    // looked at. A set count replaces only the derived count, so keys in `shown` are still
    // reported as found.
    struct Answer {
        KeySet shown;
        std::optional<std::uint64_t> unresolved;  // in place of the count of keys not shown
        std::optional<AppError> error;
    };
    // A question is noted before the gate and before the answer is given, so a held or failing
    // call is recorded as well.
    struct Asked {
        std::string thread;
        KeySet keys;
        std::string label;
    };

    // Only the thread id, the label and the keys matter here. The client is ignored, which is why
    // the fixture below can pass a null one.
    platform::async::Task<Result<reconciliation::ExactIdentityLookup>>
    canonical_timeline_for_exact_identities_with_visibility_retries(
        std::shared_ptr<agents::codex::app_server::CodexAppServerClient>, std::shared_ptr<db_utils::SettingsRepository>,
        std::string, std::string thread_id, std::optional<std::string>, std::string label, KeySet keys) override {
        // The answer is copied while the lock is held, so changing the script while a call waits
        // at the gate does not alter what that call returns.
        Answer answer;
        std::shared_ptr<platform::async::AsyncMutex> held_gate;
        {
            // This lock ends with its block, before the coroutine may suspend. Held across the
            // wait, it would block `answer` and `questions` just when the test wants to use them.
            std::lock_guard lock(mutex);
            asked.push_back({thread_id, keys, label});
            if (auto found = answers.find(thread_id); found != answers.end()) answer = found->second;
            // The count is one-based because the question was pushed first: with `gated_call` 2,
            // the second question waits. The default 0 can never match, since the size is at least
            // 1 here.
            if (gate && asked.size() == gated_call) held_gate = gate;
        }
        // The gated call waits until the test lets it go.
        if (held_gate) auto pass = co_await held_gate->lock();
        // The pass from the gate lived only for the statement above, so the gate is free again
        // before any answer goes out.
        if (answer.error) co_return Err(*answer.error);
        reconciliation::ExactIdentityLookup lookup;
        // Only keys that were asked for are reported. Asking for {a1, a2} when {a1, a9} is shown
        // finds a1, counts one unresolved key and never mentions a9.
        for (const auto& key : keys) {
            if (answer.shown.contains(key)) {
                lookup.found_identity_keys.insert(key);
            } else {
                ++lookup.unresolved_count;
            }
        }
        // This must follow the loop, which would otherwise add to the scripted number. As the
        // field is optional, a scripted 0 differs from no number: it claims that nothing is
        // unresolved even when no key was found.
        if (answer.unresolved) lookup.unresolved_count = *answer.unresolved;
        co_return lookup;
    }

    // The whole earlier answer of the thread is replaced, so an old error does not linger beside
    // newly shown keys.
    void answer(const std::string& thread, Answer a) {
        std::lock_guard lock(mutex);
        answers[thread] = std::move(a);
    }
    // A copy is returned, so a test can walk through it while further questions arrive.
    std::vector<Asked> questions() {
        std::lock_guard lock(mutex);
        return asked;
    }

    // It guards the script and the questions. The scan also reads the gate fields under it, but
    // tests set those directly, so they belong in place before the scan starts.
    std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::vector<Asked> asked;
    // Null means that no call waits. To hold a call, the test locks this mutex first and later
    // drops its guard.
    std::shared_ptr<platform::async::AsyncMutex> gate;
    std::size_t gated_call = 0;
};

// The count stays unset, so it follows from the keys asked for and not shown.
inline ScriptedCanonicalHistory::Answer showing(KeySet keys) {
    ScriptedCanonicalHistory::Answer answer;
    answer.shown = std::move(keys);
    return answer;
}
inline ScriptedCanonicalHistory::Answer failing(AppError error) {
    ScriptedCanonicalHistory::Answer answer;
    answer.error = std::move(error);
    return answer;
}
// Shows nothing and reports `count` keys unresolved.
inline ScriptedCanonicalHistory::Answer unresolved(std::uint64_t count) {
    ScriptedCanonicalHistory::Answer answer;
    answer.unresolved = count;
    return answer;
}

// The row goes through the recorder's own preparation, so its identity key and settlement data are
// derived and not made up by the test. One row goes in and the first block comes out; `at` throws
// if there is none.
inline LiveTimelineOverlayBlock block_of(ChatTimelineBlock row, const std::string& thread = "thread-1",
                                         bool mirror = false) {
    auto blocks = chat::runs::live_timeline::overlay::recording::persistence::prepare_live_overlay_incoming(
        {std::move(row)}, thread, mirror, std::nullopt);
    EXPECT_TRUE(blocks) << blocks.error().to_string();
    return blocks->at(0);
}
inline ChatTimelineBlock event(const std::string& id, const std::string& run) {
    return ChatTimelineBlock{lr::activity(id, lr::pb::ChatPresentationActivityKind::Event, 1, run)};
}
inline ChatTimelineBlock thinking(const std::string& id, const std::string& run) {
    auto row = lr::thinking(run, 1);
    // The builder takes no id, so it is set afterwards. This lets one target hold several
    // distinguishable thinking rows of the same run.
    row.id = id;
    return ChatTimelineBlock{row};
}
inline ChatTimelineBlock compacting(const std::string& id, const std::string& run) {
    auto row = lr::activity(id, lr::pb::ChatPresentationActivityKind::Event, 1, run);
    // The marker kind is the one difference from `event`, so a different outcome for the two rows
    // can be put down to it.
    row.activity.marker_kind = chat::contracts::ChatTimelineActivityMarkerKind::ContextCompacting;
    return ChatTimelineBlock{row};
}
inline ChatTimelineBlock asking_approval(const std::string& id, const std::string& run) {
    auto row = lr::activity(id, lr::pb::ChatPresentationActivityKind::Command, 1, run);
    lr::tb::ChatTimelineApproval approval;
    // The thread matches the default of `block_of`. A test that passes another thread there still
    // gets an approval naming thread-1.
    approval.thread_id = "thread-1";
    approval.turn_id = "turn-1";
    approval.item_id = id;
    row.approval = approval;
    return ChatTimelineBlock{row};
}
// The order of the blocks is kept, so comparing the result checks their sequence as well as which
// ones remain.
inline std::vector<std::string> ids(const std::vector<LiveTimelineOverlayBlock>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(b.settlement.block_id);
    return out;
}

using LeasedAppServer = agents::codex::app_server::registry::LeasedCodexAppServer;
using OwnedRuntime = agents::codex::auth::owned_runtime::AppOwnedCodexRuntime;

// Every lease hands out the one client; the count falls when a lease is dropped.
class CountingLeaseRegistry final : public agents::codex::app_server::registry::CodexAppServerRegistry {
public:
    // The count is tied to the lifetime of the lease object, so it also falls when a cancelled
    // coroutine's frame is destroyed. Leases share the counter and may therefore outlive the
    // registry.
    class CountedLease final : public agents::codex::app_server::registry::CodexAppServerLease {
    public:
        explicit CountedLease(std::shared_ptr<std::atomic<int>> held) : held_(std::move(held)) { ++*held_; }
        ~CountedLease() override { --*held_; }

    private:
        std::shared_ptr<std::atomic<int>> held_;
    };

    // Code that turns to the global app-server gets an error here, so a wrong choice of lease
    // cannot pass unnoticed.
    platform::async::Task<Result<LeasedAppServer>> lease_global_codex_app_server() override {
        co_return Err(AppError::internal_error("not part of this script"));
    }
    platform::async::Task<Result<LeasedAppServer>> lease_codex_app_server_for_runtime(OwnedRuntime runtime) override {
        {
            // The profile is noted before the lease exists, in the order of the requests, so tests
            // can check both which runtime was chosen and how often.
            std::lock_guard lock(mutex);
            storage_profiles.push_back(runtime.storage_profile_id);
        }
        LeasedAppServer leased;
        // A client that no test has set goes out as null, which is enough for runs that have no
        // rows to scan.
        leased.client = client;
        leased.lease = std::make_unique<CountedLease>(held);
        co_return leased;
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex);
        return storage_profiles;
    }

    std::shared_ptr<agents::codex::app_server::CodexAppServerClient> client;
    std::shared_ptr<std::atomic<int>> held = std::make_shared<std::atomic<int>>(0);
    std::mutex mutex;
    std::vector<std::string> storage_profiles;
};

// The storage-neutral runtime is recognisable by its storage profile id.
class NeutralRuntimeAuth final : public agents::codex::auth::CodexAuthService {
public:
    platform::async::Task<Result<OwnedRuntime>> resolve_storage_neutral_agent_chat_codex_runtime(
        std::shared_ptr<platform::shell::AppHandle>) override {
        OwnedRuntime runtime;
        runtime.storage_profile_id = "neutral";
        runtime.execution_profile_id = "neutral";
        co_return runtime;
    }
};

inline nlohmann::json saved_reply(std::uint64_t ordinal) {
    // Everything but the text follows from the ordinal: 2 gives the id a2, a creation time of 2000
    // and the update ordinal 2. Live rows meant to match must use the same item id.
    return nlohmann::json{{"turnId", "__thread_history__"},
                          {"createdAtMs", static_cast<std::int64_t>(ordinal) * 1000},
                          {"updatedAtOrdinal", ordinal},
                          {"item", {{"type", "agentMessage"}, {"id", fmt::format("a{}", ordinal)}, {"text", "reply"}}}};
}

class SettledRunOverlayTest : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        // Installing returns the timelines that were in place before. They are kept because the
        // installation reaches beyond this object and has to be undone.
        previous_history = reconciliation::install_exact_identity_timelines(history);
        settings = app->try_state<db_utils::SettingsRepository>();
        platform::log::capture_start();
    }
    void TearDown() override {
        (void)platform::log::capture_take();
        // Without this, later tests in the same process would still be answered by this test's
        // script.
        reconciliation::install_exact_identity_timelines(previous_history);
        OverlayTest::TearDown();
    }

    void store(const std::string& target, std::vector<LiveTimelineOverlayBlock> blocks) {
        // `replace` takes the revision it builds on, so it is read afresh and a target can be
        // stored to more than once. A failed assertion leaves only this helper, not the calling
        // test.
        auto current = repository.load(session, target);
        ASSERT_TRUE(current) << current.error().to_string();
        auto stored = repository.replace(session, target, current->revision, std::move(blocks));
        ASSERT_TRUE(stored) << stored.error().to_string();
    }
    void mark() { ASSERT_TRUE(repository.record_pending_settled_run_reconciliation(session, run_id)); }
    bool marked() {
        auto pending = repository.has_pending_settled_run_reconciliation(session, run_id);
        EXPECT_TRUE(pending) << pending.error().to_string();
        // A failed read gives false, but the expectation above has already failed the test by
        // then.
        return pending && *pending;
    }
    // This is the value to script as shown when history is meant to contain the block.
    std::string key(const LiveTimelineOverlayBlock& block) const { return block.settlement.identity_key; }

    settled::SettledRunTargetOutcome reconcile_target(const std::string& target,
                                                      std::optional<Repository> with = std::nullopt) {
        // The snapshot is loaded before the task starts, so rows written while a scan waits at the
        // gate are newer than what the task was given. `with` replaces the repository handed to
        // the task, not the one used for this load.
        return run(*rt, settled::reconcile_settled_run_target(app, load(target), nullptr, settings,
                                                               with ? *with : repository, session, target, run_id,
                                                               std::nullopt));
    }
    Result<settled::SettledRunOverlayReconciliation> reconcile_session() {
        // No target or snapshot is passed, so the reconciliation has to find the session's targets
        // by itself.
        return tovalo::testing::run(*rt, settled::reconcile_settled_run_overlays_from_server(
                                             app, nullptr, settings, std::nullopt, session, run_id));
    }

    std::shared_ptr<ScriptedCanonicalHistory> history = std::make_shared<ScriptedCanonicalHistory>();
    std::shared_ptr<reconciliation::ExactIdentityTimelines> previous_history;
    std::shared_ptr<db_utils::SettingsRepository> settings;
    // A settled run: not current in the registry.
    const std::string run_id = "run-" + utils::ids::new_v4_uuid();
};

} // namespace tovalo::testing::settled_run

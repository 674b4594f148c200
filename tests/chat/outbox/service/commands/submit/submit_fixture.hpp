// Submissions on a real database with scripted neighbours: the session's chat
// settings under the real authority lock, the ledger's confirmation, the drain
// services, and both drain lanes of the fixture's sessions held busy so that
// the drains a submission wakes are recorded and change nothing.
#pragma once

#include "chat/operation_ledger/aliases.hpp"
#include "chat/outbox/service/commands/drains.hpp"
#include "chat/outbox/service/commands/submit/flow.hpp"
#include "chat/outbox/service/scripted_drain.hpp"
#include "commands/project/sessions/workspace/chat_settings/reconciliation.hpp"

namespace tovalo::chat::outbox::testing {

namespace reconciliation = tovalo::commands::project::sessions::workspace::chat_settings::reconciliation;

// Answers with the same agent and settings whatever session is asked for. A test scripts it by
// changing the fields before it submits; the session id is the one part taken from the call.
class ScriptedReconciler final : public reconciliation::SessionChatSettingsReconciler {
public:
    platform::async::Task<Result<reconciliation::SessionWithAuthority>> ensure_session_chat_settings_with_authority(
        AppPtr, std::string session_id) override {
        // Taking the lock first means the count and the hook both happen while it is held. The
        // guard then moves into the result, so the lock outlives this call and is released when
        // the receiver drops it.
        auto authority = co_await tovalo::commands::project::sessions::chat_settings_authority_lock().lock();
        ++calls;
        if (on_call) on_call(session_id);
        co_return reconciliation::SessionWithAuthority{session_of(session_id), std::move(authority)};
    }

    tovalo::runtime::Session session_of(const std::string& session_id) const {
        tovalo::runtime::Session session;
        session.id = session_id;
        session.agent = agent;
        session.chat_settings = settings;
        return session;
    }

    tovalo::runtime::ChatAgent agent = tovalo::runtime::ChatAgent::Codex;
    tovalo::runtime::SessionChatSettings settings{"gpt-5", "high", std::nullopt, 1};
    std::function<void(const std::string&)> on_call;  // runs under the authority lock
    std::atomic<int> calls{0};
};

class SubmitTest : public DrainTest {
public:
    using Kind = service::commands::DrainSpawnKind;

    void SetUp() override {
        DrainTest::SetUp();
        app->manage<reconciliation::SessionChatSettingsReconciler>(reconciler);
        for (const auto& session : {base, child}) {
            for (auto lane : {storage::drain_state::kNormalLane, storage::drain_state::kSteerLane}) {
                // Two sessions times two lanes gives four entries. The guards stay in the vector
                // because destroying one would free its lane and let a woken drain run during the
                // test body.
                lanes.push_back(storage::drain_state::try_start_lane(session, lane));
            }
        }
        // The callback locks because a spawn may be reported from a thread other than the one
        // reading the list.
        observer.emplace([this](const service::commands::DrainSpawn& spawn) {
            std::lock_guard lock(spawns_mutex);
            spawns.push_back(spawn);
        });
    }
    void TearDown() override {
        observer.reset();
        // A drain a submission spawned may only start once the lanes are
        // free, after the test body: it must not reach the test's hooks.
        follower->on_call = nullptr;
        reconciler->on_call = nullptr;
        // Dropping the guards frees the lanes. This comes after both hooks are cleared and before
        // the base fixture takes down what a late drain would use.
        lanes.clear();
        DrainTest::TearDown();
    }

    // Builds a plain valid request with fixed times, so two calls with the same arguments are an
    // identical repeat. The operation id is derived before queue_id is moved from: "q-1" gives
    // "op-q-1".
    model::records::WorkspaceChatOutboxSubmitRequest request(std::string queue_id, const std::string& session) {
        model::records::WorkspaceChatOutboxSubmitRequest r;
        r.operation_id = "op-" + queue_id;
        r.queue_id = std::move(queue_id);
        r.session_id = session;
        r.user_text = "Hello";
        r.prompt_text = "Hello";
        r.created_at = 1700000000000;
        r.updated_at = 1700000000000;
        return r;
    }
    // Waits for the whole submission flow and hands back its Result unopened, so a test can check
    // a refusal as well as a success.
    Result<model::records::WorkspaceChatOutboxSubmitResult> submit(model::records::WorkspaceChatOutboxSubmitRequest r) {
        return await(service::commands::submit::flow::submit_outbox_request(app, std::move(r)));
    }
    std::vector<std::string> queue_ids(const std::vector<WorkspaceChatOutboxEntry>& entries) {
        std::vector<std::string> ids;
        for (const auto& e : entries) ids.push_back(e.queue_id);
        return ids;
    }
    // Counts the rows of the whole table, across sessions and queue ids.
    std::int64_t identities() { return count("SELECT COUNT(*) FROM workspace_chat_outbox_operation_identity"); }
    // Returns a copy made under the lock, so the caller can walk it while later spawns are still
    // being recorded.
    std::vector<service::commands::DrainSpawn> spawned() {
        std::lock_guard lock(spawns_mutex);
        return spawns;
    }
    std::size_t spawn_count() { return spawned().size(); }

    std::shared_ptr<ScriptedReconciler> reconciler = std::make_shared<ScriptedReconciler>();
    std::vector<std::optional<storage::drain_state::WorkspaceChatOutboxDrainGuard>> lanes;
    std::mutex spawns_mutex;
    std::vector<service::commands::DrainSpawn> spawns;
    std::optional<service::commands::ScopedDrainSpawnObserver> observer;
};

} // namespace tovalo::chat::outbox::testing

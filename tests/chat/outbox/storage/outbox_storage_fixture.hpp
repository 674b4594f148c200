// A real database with two sessions (a base session and one child), the
// settings repository and a recording application handle in its state, and a
// scripted session-message queue follow-up that records its calls.
#pragma once

#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/session_messages/stored/queue.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "support/db_test.hpp"
#include "support/hang_guard.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/ids/uuid.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::testing {

using storage::persistence::Entries;
using session_messages::stored::queue::QueuedSessionMessageState;

// The arguments of one follow_queue call, kept so that a test can compare the list before a change
// with the list after it.
struct FollowUpCall {
    std::vector<QueuedSessionMessageState> states_before;
    Entries entries_after;
    bool decline_removed_messages = false;
};

// Stands in for the real queue follow-up: it stores what each write hands over and then runs the
// optional hook, so a test can look at the storage state at that very moment.
class RecordingFollower final : public session_messages::stored::queue::SessionMessageQueueFollower {
public:
    // The vectors are taken by value, so the coroutine frame owns them and they can be moved into
    // the record.
    platform::async::Task<void> follow_queue(std::shared_ptr<platform::shell::AppHandle> app,
                                             std::vector<QueuedSessionMessageState> states_before,
                                             Entries entries_after, bool decline_removed_messages) override {
        (void)app;
        std::function<void()> hook;
        {
            // The lock covers only the record and the copy of the hook. The hook runs after the
            // scope ends, because one that called calls() would otherwise lock the same
            // non-recursive mutex twice.
            std::lock_guard lock(mutex_);
            calls_.push_back({std::move(states_before), std::move(entries_after), decline_removed_messages});
            hook = on_call;
        }
        if (hook) hook();
        co_return;
    }

    // Returns a copy, so a test can go through the list without holding the mutex while later
    // calls are added.
    std::vector<FollowUpCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Runs inside each call, while the outbox lock is still held.
    std::function<void()> on_call;

private:
    mutable std::mutex mutex_;
    std::vector<FollowUpCall> calls_;
};

// Public members: tasks written as free coroutines reach them.
class OutboxStorageTest : public tovalo::testing::DbTest {
public:
    void SetUp() override {
        DbTest::SetUp();
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        app->manage<db_utils::SettingsRepository>(settings);
        // The explicit type argument registers the recorder under the follower interface rather
        // than under its own class.
        app->manage<session_messages::stored::queue::SessionMessageQueueFollower>(follower);
        // The cache and the lock map live as long as the process: fresh ids.
        base = "s-" + utils::ids::new_v4_uuid();
        child = base + "::skills-agent";
        insert_session_row(base);
        insert_session_row(child);
    }
    // Stops the runtime before the fixture's members are destroyed, since spawned tasks may hold a
    // raw pointer to the fixture.
    void TearDown() override { rt.shutdown(); }

    // Blocks the test thread until the task ends. Running past the hang guard becomes an
    // exception, while a storage failure inside T comes back as an ordinary value for the test to
    // inspect.
    template <class T>
    T await(platform::async::Task<T> task) {
        auto r = platform::async::block_on(rt, std::move(task), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("the task did not finish: " + r.error().message());
        return std::move(*r);
    }

    // A waiting entry of `session` that loads as itself (it has a selection).
    WorkspaceChatOutboxEntry entry(std::string queue_id, const std::string& session) const {
        auto e = queued_entry(std::move(queue_id));
        e.session_id = session;
        e.selection_snapshot = runtime::SessionChatSettingsPair{"gpt-5", "high"};
        e.message_preview = "Hello";
        return e;
    }

    // Replaces the whole list: the change ignores the entries it is given. Passing an empty list
    // therefore exercises the deletion of the row.
    Result<Entries> write(const std::string& session, Entries entries, bool decline = true) {
        return await(storage::persistence::mutate_session_entries_by(
            app, session, decline, [entries](Entries) { return entries; }));
    }
    Result<Entries> change(const std::string& session, storage::persistence::EntriesChange f, bool decline = true) {
        return await(storage::persistence::mutate_session_entries_by(app, session, decline, std::move(f)));
    }

    // The raw stored text, read past the cache; empty when the session has no row.
    std::optional<std::string> row(const std::string& session) {
        return MUST(settings->load_workspace_chat_outbox(session));
    }
    // Writes the row behind the storage code's back: the cache stays as it was, and no event or
    // follow-up happens. An existing row keeps its updated_at, because the conflict branch sets
    // only entries_json.
    void put_row(const std::string& session, std::string_view entries_json) {
        exec("INSERT INTO workspace_chat_outbox (session_id, entries_json, updated_at) VALUES ($1, $2, 1) "
             "ON CONFLICT (session_id) DO UPDATE SET entries_json = excluded.entries_json",
             {session, entries_json});
    }

    // The sessions named by the outbox change events, in order.
    std::vector<std::string> outbox_events() const {
        std::vector<std::string> sessions;
        for (const auto& emitted : app->emitted()) {
            // Events under other names are skipped before their payload is parsed, and other
            // message types under this name are dropped below.
            if (emitted.event != "device-link-event") continue;
            const auto value = nlohmann::json::parse(emitted.payload_json);
            if (value.value("type", "") == "chat:outbox-updated") {
                sessions.push_back(value["payload"]["appSessionId"].get<std::string>());
            }
        }
        return sessions;
    }

    platform::async::Runtime rt{platform::async::Runtime::Options{2, 2, nullptr}};
    // dir_ is a base class member, so it already exists when this initialiser runs.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::shared_ptr<RecordingFollower> follower = std::make_shared<RecordingFollower>();
    std::string base;
    std::string child;
};

} // namespace tovalo::chat::outbox::testing

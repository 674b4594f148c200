// A desktop with three windows, a real database, a relay link that records
// what it is handed (and can refuse) behind expiring interest leases, and the
// flush delay on a hand-moved clock: what the live stream tests share.
#pragma once

#include "chat/runs/live_timeline/subscriptions.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "services/device_link_client/client.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::testing {

// Stands in for the relay connection and always reports itself connected and fresh. What a test
// can vary is whether events are refused and which sessions have a lease; one mutex guards the
// leases and the recorded events.
class RecordingDeviceLink final : public services::device_link_client::DeviceLinkClient {
public:
    struct Admitted {
        std::string event;
        nlohmann::json payload;
        bool include_control;
    };

    void set_server_url(std::string) override {}
    std::string server_url() const override { return "http://127.0.0.1:1"; }
    bool is_connected() const override { return true; }
    bool transport_is_stale(std::chrono::milliseconds) const override { return false; }
    platform::async::Task<std::uint64_t> disconnect_transport() override { co_return 0; }
    platform::async::Task<void> shutdown() override { co_return; }
    platform::async::Task<Result<void>> revoke_remote_access_and_shutdown() override { co_return Result<void>{}; }

    Result<void> admit_event_with_transport_recovery(std::string_view event, const nlohmann::json& payload,
                                                     bool include_control) override {
        std::lock_guard lock(mutex_);
        // A refused event is not recorded. The error is copied and stays set, so later events are
        // refused too until a test clears it.
        if (refusal) return Err(*refusal);
        // The name arrives as a view and is copied into a string, because the record outlives the
        // call.
        admitted_.push_back({std::string(event), payload, include_control});
        return {};
    }
    std::optional<services::timeline_relay_interest::TimelineRelayInterestCapability> current_session_capability_at(
        std::string_view session, std::chrono::steady_clock::time_point instant) override {
        std::lock_guard lock(mutex_);
        auto lease = leases_.find(session);
        if (lease == leases_.end()) return std::nullopt;
        // A lease that ends exactly at the given instant has already expired. It is also erased,
        // so a later question about an earlier instant finds nothing either.
        if (lease->second <= instant) {
            leases_.erase(lease);
            return std::nullopt;
        }
        // The same fixed capability for any session with a live lease; tests can tell only whether
        // there is one.
        return services::timeline_relay_interest::TimelineRelayInterestCapability{{}, 1};
    }

    void grant_interest(std::string session, std::chrono::steady_clock::duration lasting = std::chrono::hours(1)) {
        std::lock_guard lock(mutex_);
        // Leases run on the real steady clock, so moving the fixture's manual clock does not
        // expire them. A duration of zero gives a lease that is over by the next lookup. Granting
        // again replaces the old end, even with an earlier one.
        leases_.insert_or_assign(std::move(session), std::chrono::steady_clock::now() + lasting);
    }
    std::vector<Admitted> admitted() const {
        // Returns a copy, so a test can look through it while further events come in.
        std::lock_guard lock(mutex_);
        return admitted_;
    }
    std::optional<AppError> refusal;

private:
    mutable std::mutex mutex_;
    // The transparent comparison lets find() take a string_view without building a string.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> leases_;
    std::vector<Admitted> admitted_;
};

class LiveStreamTest : public DbTest {
protected:
    void SetUp() override {
        // The base set-up comes first, since the shell is built on its directory and given its
        // pool.
        DbTest::SetUp();
        // Subscriptions and stream state are kept outside the fixture. They are cleared here and
        // again in TearDown, so that neither an earlier test nor this one leaves anything behind.
        chat::runs::live_timeline::subscriptions::reset_desktop_live_timeline_subscriptions_for_tests();
        chat::runs::stream_events::reset_chat_stream_state_for_tests();
        platform::async::Runtime::set_global_clock_for_tests(clock_);
        shell_ = FakeShell::create(dir_.path());
        shell_->manage<platform::sql::Pool>(pool_);
        for (const char* label : {"main", "session-1", "session-2"}) shell_->add_window(label);
    }
    void TearDown() override {
        chat::runs::live_timeline::subscriptions::reset_desktop_live_timeline_subscriptions_for_tests();
        chat::runs::stream_events::reset_chat_stream_state_for_tests();
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
    }

    // A stored Claude session: its agent has no child threads, so a window
    // that follows one of its threads holds no Codex thread claim.
    void add_claude_session(std::string_view id) {
        shell_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        // The row has to exist before the update: an UPDATE that matches no row changes nothing
        // and reports no SQL error.
        insert_session_row(id);
        exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = $1", {id});
    }

    // Without this call the shell has no device link from this fixture. The test and the shell
    // share the returned object, so leases and refusals set later take effect at once.
    std::shared_ptr<RecordingDeviceLink> link() {
        auto link = std::make_shared<RecordingDeviceLink>();
        shell_->manage<services::device_link_client::DeviceLinkClient>(link);
        return link;
    }

    Result<chat::runs::live_timeline::subscriptions::ChatLiveTimelineSubscriptionSnapshot> subscribe(
        std::string label, std::string id, std::optional<std::string> session,
        std::optional<std::string> thread = std::nullopt) {
        // Blocks until the replacement is done, using the fixture's own runtime. The flush sleeps
        // counted in advance() are on the global one.
        return run(*rt_, chat::runs::live_timeline::subscriptions::replace_chat_live_timeline_subscription(
                             shell_, std::move(label), std::move(id), std::move(session), std::move(thread)));
    }

    // Moves the flush clock on once every scheduled flush is asleep on it.
    void advance(std::chrono::milliseconds by, std::size_t sleepers) {
        // A flush that falls asleep after the clock has moved would wait from the new time and not
        // fire in this step. The number found is printed on failure, which shows how many were
        // missing.
        ASSERT_TRUE(eventually([&] { return platform::async::Runtime::global().manual_sleepers() >= sleepers; }))
            << "flushes asleep: " << platform::async::Runtime::global().manual_sleepers();
        clock_->advance(by);
    }
    // Waits until `count` events of `event` were emitted.
    bool emitted_at_least(std::string_view event, std::size_t count) {
        // More events than asked for also pass. A test that needs an exact number has to check the
        // size of events() afterwards.
        return eventually([&] { return events(event).size() >= count; });
    }

    // Keeps the order in which the shell recorded them and returns copies, so later emits do not
    // change the result.
    std::vector<ShellEmit> events(std::string_view event) const {
        std::vector<ShellEmit> out;
        for (auto& emit : shell_->emitted()) {
            if (emit.event == event) out.push_back(emit);
        }
        return out;
    }

    // Builds the payload of a blocks event. By default it has one row with id r1 and settlement
    // epoch 0, so a test often needs to give only session, thread and revision. The timestamp is
    // fixed at 1000, which leaves two payloads with the same arguments equal.
    static nlohmann::json blocks(std::string session, std::optional<std::string> thread, std::uint64_t revision,
                                 nlohmann::json rows = nlohmann::json::array({{{"id", "r1"}}}),
                                 std::uint64_t epoch = 0) {
        nlohmann::json payload = {{"event", "blocks"},
                                  {"appSessionId", std::move(session)},
                                  {"timestamp", 1000},
                                  {"liveOverlay", {{"settlementEpoch", epoch}, {"revision", revision}, {"blocks", rows}}}};
        // Without a thread the key is left out entirely; it is not sent as null.
        if (thread) payload["threadId"] = *thread;
        return payload;
    }

    // Held by the fixture as well as by the runtime, so a test can move it while flushes are
    // asleep on it.
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt_ = make_runtime();
    // Null until SetUp has run, because it needs the directory of the base fixture.
    std::shared_ptr<FakeShell> shell_;
};

} // namespace tovalo::testing

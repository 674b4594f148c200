// Shared by the relay request and server message tests: an application with
// a signed-in user (token manager, stored sign-in session), a relay client
// registered in it with a ready transport on a manual clock, and a scripted
// remote API entry in place of the program's.
//
// The scripted entry answers each method as the test says: at once with a
// result or an error, after a sleep on the runtime clock, once the test opens
// the method's gate, or by throwing. It records every call (request and
// caller) and how many ran at once, and whether a call was dropped (cancelled)
// before it ended.
#pragma once

#include "auth/auth_session.hpp"
#include "auth/device_id_manager.hpp"
#include "auth/token_manager.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "remote_api/types.hpp"
#include "services/device_link_client/relay/relay_fixture.hpp"
#include "services/device_link_client/relay/server_message_handler/snapshot_and_rpc.hpp"
#include "services/device_link_client/relay_client.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_secret_store.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovalo::testing::relay {

inline constexpr const char* kDesktopUser = "user-7";
inline constexpr const char* kAppToken = "header.payload.signature";

// The mutex guards the maps and vectors, while the two atomic counters can be read without it.
// Each running call keeps a raw pointer to this object, so it has to outlive the runtime that runs
// the calls.
class ScriptedRemoteApi {
public:
    // As constructed, a behaviour answers at once with an empty object and a final response; that
    // is also what an unscripted method gets. Members combine in a fixed order: sleep, gate,
    // throw, then the error or the result.
    struct Behaviour {
        nlohmann::json result = nlohmann::json::object();
        // Takes precedence over `result` when set; the response then leaves its result at the
        // default.
        std::optional<remote_api::RpcError> error;
        // Answers under another correlation id than the request's.
        std::optional<std::string> correlation_id;
        bool is_final = true;
        // Before answering: a sleep on the runtime clock, or the method's gate.
        std::optional<platform::async::Duration> sleep;
        bool hold = false;
        std::optional<std::string> throws;

        static Behaviour returning(nlohmann::json result) {
            Behaviour b;
            b.result = std::move(result);
            return b;
        }
        static Behaviour failing(remote_api::RpcError error) {
            Behaviour b;
            b.error = std::move(error);
            return b;
        }
        static Behaviour sleeping(platform::async::Duration d) {
            Behaviour b;
            b.sleep = d;
            return b;
        }
        static Behaviour held() {
            Behaviour b;
            b.hold = true;
            return b;
        }
        static Behaviour throwing(std::string what) {
            Behaviour b;
            b.throws = std::move(what);
            return b;
        }
        // Works on a copy, as not_final() does, so the two can be chained onto a factory:
        // returning(x).answered_as("other").not_final() keeps x and changes just the id and the
        // final flag.
        Behaviour answered_as(std::string id) const {
            auto b = *this;
            b.correlation_id = std::move(id);
            return b;
        }
        Behaviour not_final() const {
            auto b = *this;
            b.is_final = false;
            return b;
        }
    };
    struct Call {
        remote_api::RpcRequest request;
        remote_api::UserContext user;
    };

    // Replaces what was scripted for the method before. A call copies its behaviour on arrival, so
    // a change reaches later calls and leaves those already sleeping or held as they were.
    void script(const std::string& method, Behaviour behaviour) {
        std::lock_guard lock(mutex_);
        behaviours_[method] = std::move(behaviour);
    }
    // Lets `n` held calls of `method` answer.
    void open_gate(const std::string& method, std::size_t n = 1) { gate(method).add_permits(n); }

    // A copy in order of arrival, so a test can walk it while further calls are still being
    // recorded.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> call_ids() const {
        std::vector<std::string> ids;
        for (const auto& c : calls()) ids.push_back(c.request.correlation_id);
        return ids;
    }
    // Counts calls of every method from arrival until their coroutine ends, including time spent
    // asleep or at a gate.
    std::size_t running() const { return running_.load(); }
    // The most calls of `method` that ran at once.
    std::size_t most_running(const std::string& method) const {
        std::lock_guard lock(mutex_);
        // Looked up with find, since operator[] would insert and cannot be used in a const method.
        // A method that was not called gives 0.
        const auto it = most_running_.find(method);
        return it == most_running_.end() ? 0 : it->second;
    }
    // Calls cancelled during their sleep or while waiting at the gate. A scripted throw does not
    // count, because it happens after that part.
    std::size_t dropped() const { return dropped_.load(); }

    services::device_link_client::RemoteCommandDispatch dispatch() {
        // Hands over to a static coroutine instead of being one itself: a coroutine lambda would
        // reach `this` through the closure, which may be gone by the time it resumes. The user
        // arrives by reference and is copied into the coroutine's own parameter for the same
        // reason.
        return [this](remote_api::RpcRequest request, std::shared_ptr<platform::shell::AppHandle>,
                      const remote_api::UserContext& user) { return answer(this, std::move(request), user); };
    }

private:
    // Creates the semaphore with no permits on first use, from either side: a test may open the
    // gate before the call arrives, and the permit waits there. The reference stays valid after
    // the lock is released because entries are not removed.
    platform::async::Semaphore& gate(const std::string& method) {
        std::lock_guard lock(mutex_);
        auto& g = gates_[method];
        if (!g) g = std::make_unique<platform::async::Semaphore>(0);
        return *g;
    }

    static platform::async::Task<remote_api::RpcResponse> answer(ScriptedRemoteApi* self,
                                                                 remote_api::RpcRequest request,
                                                                 remote_api::UserContext user) {
        Behaviour behaviour;
        const auto method = request.method;
        {
            // Recording, choosing the behaviour and counting happen under one lock, so a test that
            // sees the call in calls() also finds it counted in most_running(). The block ends
            // before the first co_await, as the mutex must not stay locked while the coroutine is
            // suspended.
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(Call{request, user});
            if (auto it = self->behaviours_.find(method); it != self->behaviours_.end()) behaviour = it->second;
            auto& most = self->most_running_[method];
            // The count is raised first and then compared. With two held calls it goes 1, 2 and
            // the peak is 2; if one leaves and a third arrives, the count goes 1, 2 again and the
            // peak stays 2.
            most = std::max(most, ++self->running_by_method_[method]);
            ++self->running_;
        }
        // Undoes the counting in a destructor, so it happens on a normal answer, on a throw and on
        // cancellation alike. It takes the mutex itself, so it must not run while this coroutine
        // holds it; the guards above and below sit in inner scopes for that.
        struct Leave {
            ScriptedRemoteApi* self;
            std::string method;
            ~Leave() {
                std::lock_guard lock(self->mutex_);
                --self->running_by_method_[method];
                --self->running_;
            }
        } leave{self, method};
        try {
            if (behaviour.sleep) co_await platform::async::sleep(*behaviour.sleep);
            if (behaviour.hold) {
                // Kept, not given back: each opening lets one call through.
                auto passed = co_await self->gate(method).acquire();
                // Locked after the wait, not before it, since open_gate() needs the same mutex to
                // find the semaphore. Storing the permit stops it from returning to the gate:
                // after open_gate(m, 2) two calls pass and a third stays held.
                std::lock_guard lock(self->mutex_);
                if (passed) self->spent_.push_back(std::move(*passed));
            }
        } catch (const std::exception& e) {
            // The exception is rethrown whatever it is, so the caller still sees the cancellation;
            // it is merely counted here.
            if (platform::async::is_cancellation(e)) ++self->dropped_;
            throw;
        }
        // Outside the try block, so it reaches the caller as a plain failure of the remote entry.
        if (behaviour.throws) throw std::runtime_error(*behaviour.throws);
        remote_api::RpcResponse response;
        response.correlation_id = behaviour.correlation_id.value_or(request.correlation_id);
        if (behaviour.error) {
            response.error = behaviour.error;
        } else {
            response.result = behaviour.result;
        }
        response.is_final = behaviour.is_final;
        co_return response;
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Behaviour> behaviours_;
    std::map<std::string, std::unique_ptr<platform::async::Semaphore>> gates_;
    // Declared after gates_, so on destruction the kept permits go before the semaphores they were
    // taken from.
    std::vector<platform::async::Permit> spent_;
    std::vector<Call> calls_;
    std::atomic<std::size_t> running_{0};
    std::map<std::string, std::size_t> running_by_method_;
    std::map<std::string, std::size_t> most_running_;
    std::atomic<std::size_t> dropped_{0};
};

// SetUp() builds the client from client_dispatch() and client_timings(), so a derived fixture can
// override those two and keep the rest. A test then sends a payload through handle() and reads the
// answer with next_response().
class RelayRpcFixture : public ::testing::Test {
protected:
    using Message = services::device_link_client::DeviceLinkControlSender::Message;

    void SetUp() override {
        (void)platform::log::capture_drain();
        platform::log::set_filter("warn,app=debug");
        // Each test has a directory of its own, so an id remembered from an earlier test must not
        // be carried into this one.
        auth::device_id_manager::forget_cached_id_for_tests();
        tokens_ = auth::TokenManager::create(store_, token_lock_);
        ASSERT_TRUE(tovalo::testing::run(*runtime_, tokens_->set(std::string(kAppToken))));
        ASSERT_TRUE(app_->manage<auth::TokenManager>(tokens_));
        // Stored before any request is handled, so that requests find a user to act for; a test
        // can call sign_in() again to change or remove it.
        sign_in(kDesktopUser);
        make_client(client_dispatch(), client_timings());
    }
    // What the client hands requests to, and its waits.
    virtual services::device_link_client::RemoteCommandDispatch client_dispatch() { return remote_api_.dispatch(); }
    virtual services::device_link_client::lifecycle::DeviceLinkTimings client_timings() { return {}; }
    void TearDown() override {
        // Whatever a test left running ends here, so that the process-wide
        // permits are all free for the next test.
        if (client_) tovalo::testing::run(*runtime_, client_->finish_relay_rpc_shutdown());
        // Checked after the shutdown above has finished, so a permit that was not returned fails
        // the test that took it and not a later one. Both semaphores outlive the fixture.
        EXPECT_EQ(heavy().available(), services::device_link_client::relay::server_message_handler::
                                           snapshot_and_rpc::kHeavyRelayRpcPermits);
        EXPECT_EQ(light().available(), services::device_link_client::relay::server_message_handler::
                                           snapshot_and_rpc::kLightRelayRpcPermits);
        (void)platform::log::capture_take();
        // The filter is process-wide; without this the debug level set in SetUp() would leak into
        // other tests.
        platform::log::set_filter(platform::log::kDefaultFilter);
    }

    // SetUp() calls this with the scripted entry. The client shares the fixture's clock and
    // runtime, so its waits follow the time the test sets.
    void make_client(services::device_link_client::RemoteCommandDispatch dispatch,
                     services::device_link_client::lifecycle::DeviceLinkTimings timings = {}) {
        services::device_link_client::RelayDeviceLinkClientOptions options;
        options.clock = clock_;
        options.runtime = runtime_.get();
        options.timings = timings;
        options.remote_dispatch = std::move(dispatch);
        client_ = std::make_shared<services::device_link_client::RelayDeviceLinkClient>(
            app_, "https://eu.api.tovalo.app", std::move(options));
        ASSERT_TRUE(app_->manage<services::device_link_client::DeviceLinkClient>(client_));
        // Keeps the receiving end of the control channel, which stands in for the sender task:
        // whatever the client queues stays there until a test takes it.
        opened_.emplace(open_ready_transport(*client_));
    }

    // The stored sign-in session names `user_id` (none: a session without a user).
    void sign_in(std::optional<std::string> user_id) {
        auth::auth_session::PersistedAuthSession session;
        if (user_id) session.user = runtime::FrontendUser{*user_id, "u@example.com", std::nullopt, "user", std::nullopt};
        ASSERT_TRUE(auth::auth_session::write_persisted_session(*app_, session));
    }

    // The client id matches the default of error_response(), so an expected error needs just the
    // request's id, code and message.
    static services::device_link_client::core::types::RpcRequestPayload request(std::string id, std::string method) {
        services::device_link_client::core::types::RpcRequestPayload payload;
        payload.client_id = "phone-1";
        payload.id = std::move(id);
        payload.method = std::move(method);
        payload.params = nlohmann::json::object();
        return payload;
    }

    // Goes straight to request admission, past the client's message handling. The returned value
    // tells how admission went; the answer itself comes later as a frame on the control channel.
    Result<bool> handle(services::device_link_client::core::types::RpcRequestPayload payload) {
        return services::device_link_client::relay::server_message_handler::snapshot_and_rpc::handle_relay_rpc_request(
            app_, std::move(payload), opened_->control_sender);
    }

    // The next frame queued on the control channel, as its JSON; none within a few seconds.
    std::optional<nlohmann::json> next_frame(std::chrono::milliseconds limit = 5000ms) {
        // Stays empty when the limit passes, and also when a message was taken but could not be
        // encoded. In the second case the polling stops at once and the expectation inside has
        // already failed.
        std::optional<nlohmann::json> frame;
        (void)eventually(
            [&] {
                auto message = opened_->control_receiver.try_recv();
                if (!message) return false;
                auto text = services::device_link_client::core::types::encode_message(message->message);
                EXPECT_TRUE(text.has_value());
                if (text) frame = nlohmann::json::parse(*text);
                return true;
            },
            limit);
        return frame;
    }
    // The next response's payload; a failed expectation when none comes.
    nlohmann::json next_response() {
        auto frame = next_frame();
        EXPECT_TRUE(frame.has_value()) << "no response was queued";
        // Returning null keeps this usable inside expressions; a following at() on it throws,
        // which ends the test.
        if (!frame) return nullptr;
        EXPECT_EQ(frame->at("type"), "rpc.response");
        return frame->at("payload");
    }
    // Nothing more is queued for a short while (real time).
    bool nothing_queued() { return !next_frame(100ms).has_value(); }

    // The whole payload, with the null result spelled out, so that comparing for equality also
    // catches a missing or an extra member.
    static nlohmann::json error_response(const std::string& id, int code, const std::string& message,
                                         const std::string& client = "phone-1") {
        return nlohmann::json{{"clientId", client},
                              {"id", id},
                              {"result", nullptr},
                              {"error", {{"code", code}, {"message", message}}},
                              {"isFinal", true}};
    }

    // Fetched through the handler's own lookup, so this is the very semaphore that requests such
    // as run.chatLoad take their permits from; light() does the same with system.ping.
    static platform::async::Semaphore& heavy() {
        return services::device_link_client::relay::server_message_handler::snapshot_and_rpc::
            relay_rpc_semaphore_for_method("run.chatLoad");
    }
    static platform::async::Semaphore& light() {
        return services::device_link_client::relay::server_message_handler::snapshot_and_rpc::
            relay_rpc_semaphore_for_method("system.ping");
    }

    void advance_when_asleep(std::size_t sleepers, platform::async::Duration d) {
        tovalo::testing::advance_when_asleep(*runtime_, *clock_, sleepers, d);
    }
    // Peeks without emptying the capture, so a test may call this several times and still find
    // earlier lines.
    std::string logs() const { return platform::log::capture_peek(); }

    TempDir dir_;
    // Before the runtime: calls dropped at their time limit may still be ending when a test ends.
    ScriptedRemoteApi remote_api_;
    // Declared before the runtime because that is built from it. The client gets the same clock,
    // so scripted sleeps and the client's waits advance together.
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> runtime_ = tovalo::testing::make_runtime(clock_);
    // Built on the path of dir_, which therefore has to be declared earlier and is removed later.
    std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>(dir_.path());
    std::shared_ptr<FakeSecretStore> store_ = std::make_shared<FakeSecretStore>();
    std::shared_ptr<platform::async::RwLock> token_lock_ = platform::async::RwLock::create();
    std::shared_ptr<auth::TokenManager> tokens_;
    std::shared_ptr<services::device_link_client::RelayDeviceLinkClient> client_;
    // Optional so that a test can reset it and thereby close the control channel.
    std::optional<services::device_link_client::RelayDeviceLinkClient::OpenedChannelsForTests> opened_;
};

} // namespace tovalo::testing::relay

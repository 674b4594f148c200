// Scripted stand-ins for the agent services that later subsystems build: the
// active Codex profile and the Codex app-server registry with its client.
// Register them in an application handle's shared state; each answers as the
// test scripts it, fails, or never answers.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/service.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::testing {

class ScriptedCodexAuth final : public agents::codex::auth::CodexAuthService {
public:
    explicit ScriptedCodexAuth(Result<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
    platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(
        std::shared_ptr<platform::shell::AppHandle>) override {
        std::lock_guard lock(mutex_);
        co_return answer_;
    }
    void set(Result<std::optional<std::string>> answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    std::mutex mutex_;
    Result<std::optional<std::string>> answer_;
};

// The app-server side: every request is recorded, then answered with the
// scripted result, or never answered while `hang` is set.
struct ScriptedAppServerState {
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> requests;
    Result<nlohmann::json> answer = nlohmann::json::object();
    bool hang = false;
    std::optional<AppError> lease_error;
    std::atomic<int> leases_held{0};

    std::size_t request_count() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

class ScriptedAppServerClient final : public agents::codex::app_server::CodexAppServerClient {
public:
    explicit ScriptedAppServerClient(std::shared_ptr<ScriptedAppServerState> state) : state_(std::move(state)) {}
    platform::async::Task<Result<nlohmann::json>> request(std::string method, nlohmann::json params) override {
        Result<nlohmann::json> answer;
        bool hang;
        {
            std::lock_guard lock(state_->mutex);
            state_->requests.emplace_back(std::move(method), std::move(params));
            answer = state_->answer;
            hang = state_->hang;
        }
        if (hang) {
            // Never answers: only a cancellation from outside ends this wait.
            platform::async::Semaphore never(0);
            (void)co_await never.acquire();
        }
        co_return answer;
    }

private:
    std::shared_ptr<ScriptedAppServerState> state_;
};

class ScriptedLease final : public agents::codex::app_server::registry::CodexAppServerLease {
public:
    explicit ScriptedLease(std::shared_ptr<ScriptedAppServerState> state) : state_(std::move(state)) {
        ++state_->leases_held;
    }
    ~ScriptedLease() override { --state_->leases_held; }

private:
    std::shared_ptr<ScriptedAppServerState> state_;
};

class ScriptedAppServerRegistry final : public agents::codex::app_server::registry::CodexAppServerRegistry {
public:
    explicit ScriptedAppServerRegistry(std::shared_ptr<ScriptedAppServerState> state) : state_(std::move(state)) {}
    platform::async::Task<Result<agents::codex::app_server::registry::LeasedCodexAppServer>>
    lease_global_codex_app_server() override {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->lease_error) co_return Err(*state_->lease_error);
        }
        agents::codex::app_server::registry::LeasedCodexAppServer leased;
        leased.client = std::make_shared<ScriptedAppServerClient>(state_);
        leased.lease = std::make_unique<ScriptedLease>(state_);
        co_return leased;
    }

private:
    std::shared_ptr<ScriptedAppServerState> state_;
};

} // namespace tovalo::testing

// Scripted neighbours of the watched-thread tests: the session's runtime,
// the session's Codex link, and the canonical identity lookup.
#pragma once

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/timeline/protocol/reconciliation/exact_identities.hpp"
#include "agents/codex/session/mapping.hpp"
#include "platform/async/runtime.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovalo::testing::watched {

using agents::codex::auth::owned_runtime::AppOwnedCodexRuntime;
using platform::async::Task;
using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

// Every session works under `runtime`.
class ScriptedWatchedAuth final : public agents::codex::auth::CodexAuthService {
public:
    explicit ScriptedWatchedAuth(AppOwnedCodexRuntime served) : runtime(std::move(served)) {}
    // Neither the application nor the session id is looked at, and the stored runtime is returned
    // as a copy, so repeated calls get the same answer.
    Task<Result<AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime_for_session(AppPtr,
                                                                                   std::optional<std::string>) override {
        co_return runtime;
    }
    AppOwnedCodexRuntime runtime;
};

// Resolves each session to the one thread set through link(), or to no thread while none is set.
// Tests can change the link between calls.
class ScriptedWatchedMapping final : public agents::codex::session::mapping::CodexSessionMappingService {
public:
    using Resolution = agents::codex::session::mapping::CodexSessionMappingResolution;
    Task<Result<Resolution>> resolve_codex_session_mapping(std::shared_ptr<db_utils::SettingsRepository>,
                                                           std::string) override {
        // No suspension point follows the lock, so it is released on the thread that took it.
        std::lock_guard lock(mutex);
        Resolution resolution;
        resolution.codex_thread_id = linked_thread;
        co_return resolution;
    }
    // Hands the resolution back unchanged, so validation neither refuses a link nor replaces it.
    Task<Result<Resolution>> validate_codex_session_mapping(std::shared_ptr<db_utils::SettingsRepository>,
                                                            Resolution resolution) override {
        co_return resolution;
    }
    void link(std::optional<std::string> thread) {
        std::lock_guard lock(mutex);
        linked_thread = std::move(thread);
    }

    std::mutex mutex;
    std::optional<std::string> linked_thread;
};

// Answers each lookup from `answer`, after `during` ran (when set).
class ScriptedExactIdentities final
    : public agents::codex::history::timeline::protocol::reconciliation::ExactIdentityTimelines {
public:
    using Lookup = agents::codex::history::timeline::protocol::reconciliation::ExactIdentityLookup;
    // Records the call first, then runs the hook, then answers. A hook therefore sees its own call
    // in asked, and an answer it changes applies to that same call.
    Task<Result<Lookup>> canonical_timeline_for_exact_identities_with_visibility_retries(
        std::shared_ptr<agents::codex::app_server::CodexAppServerClient>, std::shared_ptr<db_utils::SettingsRepository>,
        std::string, std::string thread_id, std::optional<std::string>, std::string label,
        std::set<std::string, std::less<>> keys) override {
        {
            // The lock ends with this block, before the hook runs. A hook that took the mutex
            // itself would otherwise deadlock, as std::mutex is not recursive.
            std::lock_guard lock(mutex);
            asked.push_back(keys);
            // Label and thread id are joined, so one comparison checks both: label "a" for thread
            // "t" is stored as "a/t".
            labels.push_back(label + "/" + thread_id);
        }
        if (during) during();
        // Returned as a copy, so one scripted answer serves every retry.
        co_return answer;
    }

    std::mutex mutex;
    std::vector<std::set<std::string, std::less<>>> asked;
    std::vector<std::string> labels;
    // Stays set after a call, so it runs for later lookups too until the test clears it.
    std::function<void()> during;
    // By default the lookup succeeds and finds nothing, so a test that scripts no answer has no
    // canonical rows.
    Result<Lookup> answer = Lookup{};
};

// Installs the scripted lookup for the test's lifetime.
class InstalledExactIdentities {
public:
    // The installed lookup is program-wide, so two of these objects alive at once would replace
    // each other's lookup.
    explicit InstalledExactIdentities(std::shared_ptr<ScriptedExactIdentities> lookup) {
        agents::codex::history::timeline::protocol::reconciliation::install_exact_identity_timelines(std::move(lookup));
    }
    // Installing null takes the scripted lookup out again, so it does not reach the next test.
    ~InstalledExactIdentities() {
        agents::codex::history::timeline::protocol::reconciliation::install_exact_identity_timelines(nullptr);
    }
    // A copy's destructor would uninstall the lookup while the original still relies on it.
    InstalledExactIdentities(const InstalledExactIdentities&) = delete;
    InstalledExactIdentities& operator=(const InstalledExactIdentities&) = delete;
};

} // namespace tovalo::testing::watched

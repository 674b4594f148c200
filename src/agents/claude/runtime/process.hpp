// One Claude host child process: started for an account home, spoken to with
// one JSON object per line over its standard streams, answers matched to
// requests by id, every other line handed on as an event, standard error
// logged, and stopped in order. Shared by reference counting; the last holder
// of a running host kills it.
#pragma once

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/worker_core/worker_host.hpp"

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::async {
template <class T>
class Receiver;
}

namespace tovalo::agents::claude::runtime::process {

inline constexpr std::size_t kEventQueueCapacity = 256;

// Variables of an enclosing Claude session: a Claude child started from one
// must not take itself for a part of it.
inline constexpr std::string_view kEnclosingSessionVariables[] = {
    "CLAUDECODE",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_HOST_SESSION_ID",
    "CLAUDE_CODE_SDK_HAS_HOST_AUTH_REFRESH",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_PID",
};

struct ClaudeHostOptions {
    // One request, from registering its id to its answer.
    platform::async::Duration request_limit = std::chrono::seconds(35);
    // The "close" request of a shutdown.
    platform::async::Duration close_limit = std::chrono::seconds(3);
    // The host's exit after its input was closed, before its group is killed.
    platform::async::Duration exit_limit = std::chrono::seconds(10);
    // Whose blocking pool readies the account folder (null: the shared runtime).
    platform::async::Runtime* runtime = nullptr;
};

// The receiving end of a host's events (capacity 256). After the host's output
// ends it yields {"event": "failed", "error": reason} and then the end.
class ClaudeHostEvents {
public:
    struct Impl;
    explicit ClaudeHostEvents(std::shared_ptr<Impl> impl);

    // The next event; nothing once the queue has closed and is drained.
    platform::async::Task<std::optional<nlohmann::json>> recv();
    std::optional<nlohmann::json> try_recv();
    // Refuses further events: the host's events are dropped from now on, and a
    // waiting recv() ends once what is buffered has been read.
    void close();
    // The queue itself, for a wait on several sources at once (a value is
    // taken only by the source that is selected).
    platform::async::Receiver<nlohmann::json>& receiver();

private:
    std::shared_ptr<Impl> impl_;
};

// Receives and drops every event in a task of its own, on the awaiting
// coroutine's executor, until the queue closes or `events.close()` is called
// through a copy of the handle it returns.
platform::async::Task<ClaudeHostEvents> discard_events(ClaudeHostEvents events);

class ClaudeHost final : public services::agent_tools::worker_core::WorkerHost {
public:
    struct Spawned;
    struct Shared;

    // Readies the account folder, then starts `node entry cli` in a process
    // group of its own, without the variables of an enclosing Claude session,
    // with "CLAUDE_CONFIG_DIR" set to an added account's folder. The host's
    // background tasks run on the awaiting coroutine's executor.
    static platform::async::Task<Result<Spawned>> spawn(paths::ClaudePaths paths, accounts::ClaudeHome home,
                                                         ClaudeHostOptions options = {});
    // A whole host life for one request. A failed stop wins over the answer.
    static platform::async::Task<Result<nlohmann::json>> one_shot(paths::ClaudePaths paths,
                                                                  accounts::ClaudeHome home,
                                                                  nlohmann::json message,
                                                                  ClaudeHostOptions options = {});

    ~ClaudeHost() override;
    ClaudeHost(const ClaudeHost&) = delete;
    ClaudeHost& operator=(const ClaudeHost&) = delete;

    // Sends `message` (an object with "method" and its parameters) with a
    // fresh "id" and returns the answer's "result" (null when absent). Once
    // a shutdown has started nothing is written: "The Claude host is
    // shutting down".
    platform::async::Task<Result<nlohmann::json>> request(nlohmann::json message) override;
    // Asks the host to close, closes its input, waits for its exit and kills
    // its process group when it stays. A host that has exited is left alone.
    // From its start, no other request reaches the host.
    platform::async::Task<Result<void>> shutdown();
    // Never waits: a host being stopped counts as alive.
    bool is_alive();
    pid_t id() const;

private:
    explicit ClaudeHost(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

#ifdef TOVALO_TEST_SEAMS
// While alive, stopping a host that still runs fails with IO_ERROR `text`
// and leaves the host running: a real host can always be killed.
class ScopedClaudeHostStopFailureForTests {
public:
    explicit ScopedClaudeHostStopFailureForTests(std::string text);
    ~ScopedClaudeHostStopFailureForTests();
    ScopedClaudeHostStopFailureForTests(const ScopedClaudeHostStopFailureForTests&) = delete;
    ScopedClaudeHostStopFailureForTests& operator=(const ScopedClaudeHostStopFailureForTests&) = delete;
};
#endif

struct ClaudeHost::Spawned {
    std::shared_ptr<ClaudeHost> host;
    ClaudeHostEvents events;
};

} // namespace tovalo::agents::claude::runtime::process

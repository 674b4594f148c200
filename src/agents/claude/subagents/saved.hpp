// The saved subagents and workflows of a Claude conversation, read through a
// transcript host with the request "subagents". Finished subagents and every
// workflow are cached per conversation, so the host need not send them again;
// the saved records are then merged with the session's live run.
#pragma once

#include "agents/claude/runtime/process.hpp"
#include "agents/claude/subagents/fleet.hpp"
#include "agents/claude/subagents/listing.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude {
class TranscriptHost;
}

namespace tovalo::agents::claude::subagents {

struct SavedFleet {
    std::vector<Subagent> subagents;  // in the order of the answer's "ids"
    std::vector<Workflow> workflows;  // in the order of the answer's "runIds"
    std::vector<std::string> files;   // the answer's "files", passed through

    bool operator==(const SavedFleet&) const = default;
};

// Sends "subagents" with what the cache holds; a failed request leaves the
// cache as it was.
platform::async::Task<Result<SavedFleet>> saved(const TranscriptHost& host, std::string cwd,
                                                std::string claude_session_id);
// Reads the answer strictly (the first bad member fails before the cache
// changes), then merges it into the cache.
Result<SavedFleet> keep_saved(const std::string& claude_session_id, nlohmann::json answer);

// Merges with the app session's live run (none: nothing live); `now` in epoch
// milliseconds dates the activity rule.
Fleet fleet_of(const std::optional<std::string>& app_session_id, SavedFleet saved, std::int64_t now);

// Opens a transcript host, reads the saved fleet, closes the host (also on a
// failed read) and merges it with the live run, dated by the current clock.
platform::async::Task<Result<Fleet>> subagents(std::shared_ptr<platform::shell::AppHandle> app,
                                               std::optional<std::string> app_session_id, std::string cwd,
                                               std::string claude_session_id,
                                               runtime::process::ClaudeHostOptions options = {});

// The agent-thread listing of a Claude session: its subagents and workflows
// below its conversation. Fails with the first failure; lists nothing partly.
platform::async::Task<Result<Listed>> agent_threads(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string app_session_id,
                                                    runtime::process::ClaudeHostOptions options = {});

#ifdef TOVALO_TEST_SEAMS
// Empties the saved-subagent cache.
void reset_saved_for_tests();
#endif

} // namespace tovalo::agents::claude::subagents

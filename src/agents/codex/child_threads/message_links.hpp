// The links of inter-agent message entries: a message with the session's root
// agent links to the root, a message with a sub-agent named by its agent path
// links to that sub-agent's thread when exactly one listed agent thread has
// the path.
#pragma once

#include "chat/contracts/models/agent_threads.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::child_threads::message_links {

using Entries = std::vector<chat::contracts::ChatTimelineEntry>;

// Sets the links in place. Root-agent messages always get a root link; an
// agent path that names no listed thread, or more than one, leaves the
// message as it was.
void apply_links(Entries& entries, const std::vector<chat::contracts::models::AgentThread>& agents);

// True when some entry is a message with an agent path and no link yet.
bool needs_agent_links(const Entries& entries);

// Root links first; then, only when some entry still needs an agent link, the
// session's agent threads are listed through `client` and applied. A session
// without a linked thread gets only root links. `entries` must outlive the
// call; what was linked before a failure stays linked.
platform::async::Task<Result<void>> complete_links(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::shared_ptr<app_server::CodexAppServerClient> client,
                                                   std::shared_ptr<db_utils::SettingsRepository> settings,
                                                   std::string session_id, Entries& entries);

} // namespace tovalo::agents::codex::child_threads::message_links

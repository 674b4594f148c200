// The message links of the inter-agent message entries of a running session,
// completed before the entries are presented live, through an app-server
// lease of the session's own. Never fails: what cannot be resolved is logged
// and the entries come back linked as far as the steps that worked allowed.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::child_threads::live_links {

using Entries = std::vector<chat::contracts::ChatTimelineEntry>;

// The same entries, in order, with their links completed. Nothing is leased
// unless some message with a sub-agent still lacks a link.
platform::async::Task<Entries> complete_live_links(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string app_session_id, Entries entries);

} // namespace tovalo::agents::codex::child_threads::live_links

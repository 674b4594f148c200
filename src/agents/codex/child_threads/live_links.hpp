// The message links of the inter-agent message entries of a running session,
// completed before the entries are presented live (which session or thread a
// message went to or came from). The child-thread follower registers its
// LiveMessageLinks in the application handle's shared state; until then a
// placeholder leaves the entries as they are.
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

class LiveMessageLinks {
public:
    virtual ~LiveMessageLinks();
    // The same entries, in order, with their links completed; never fails.
    virtual platform::async::Task<Entries> complete_live_links(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string app_session_id, Entries entries) = 0;
};

// Through the registered completion, else the placeholder.
platform::async::Task<Entries> complete_live_links(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string app_session_id, Entries entries);

} // namespace tovalo::agents::codex::child_threads::live_links

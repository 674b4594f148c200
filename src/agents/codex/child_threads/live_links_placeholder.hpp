// Stands in until the child-thread follower completes message links: the
// entries stay as they are.
#pragma once

#include "agents/codex/child_threads/live_links.hpp"

namespace tovalo::agents::codex::child_threads::live_links {

class PlaceholderLiveMessageLinks final : public LiveMessageLinks {
public:
    platform::async::Task<Entries> complete_live_links(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::string app_session_id, Entries entries) override;
};

} // namespace tovalo::agents::codex::child_threads::live_links

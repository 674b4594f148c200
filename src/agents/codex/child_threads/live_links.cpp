#include "agents/codex/child_threads/live_links.hpp"

#include "agents/codex/child_threads/live_links_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::codex::child_threads::live_links {

LiveMessageLinks::~LiveMessageLinks() = default;

platform::async::Task<Entries> PlaceholderLiveMessageLinks::complete_live_links(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, Entries entries) {
    (void)app;
    LOG_DEBUG("app::agents::codex::child_threads::live_links",
              "The message links of {} live entries of session {} are left as they are: not available yet",
              entries.size(), app_session_id);
    co_return entries;
}

platform::async::Task<Entries> complete_live_links(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string app_session_id, Entries entries) {
    std::shared_ptr<LiveMessageLinks> links = app->try_state<LiveMessageLinks>();
    if (!links) links = std::make_shared<PlaceholderLiveMessageLinks>();
    auto completed = co_await links->complete_live_links(std::move(app), std::move(app_session_id), std::move(entries));
    co_return completed;
}

} // namespace tovalo::agents::codex::child_threads::live_links

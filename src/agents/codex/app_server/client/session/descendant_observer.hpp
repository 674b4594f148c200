// The task that links every announced child thread to an app session under
// its parent's base session, so that its history is reachable before anything
// reads or sends through it.
#pragma once

#include "agents/codex/app_server/client/session/descendant_sources.hpp"
#include "error/app_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::agents::codex::app_server::client::session::descendant_sources {

// Writes the link of one announcement, under the history source registry
// lock and the child session's restart lock. An announcement without parent
// or path needs nothing.
platform::async::Task<Result<void>> link_announced_child(platform::async::Runtime& rt,
                                                         std::shared_ptr<platform::sql::Pool> pool,
                                                         std::string profile_id, ThreadStarted started);

// One announcement at a time until the actor drops the sending end; a failed
// one is recorded in the tracker and the next one follows.
platform::async::Task<void> observe_descendant_sources(platform::async::Runtime& rt,
                                                       platform::async::Receiver<ThreadStarted> announcements,
                                                       std::string profile_id,
                                                       std::shared_ptr<DescendantSourceTracker> tracker,
                                                       std::shared_ptr<platform::sql::Pool> pool);

} // namespace tovalo::agents::codex::app_server::client::session::descendant_sources

// The one way a running Claude turn makes live rows visible: the rows of a
// projection that changed go into their timeline target's durable live
// overlay and, when clients must be told, onto the chat stream.
#pragma once

#include "agents/claude/history/settlement.hpp"
#include "agents/claude/projection/projection.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude::run::turn {

struct PublishTarget {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::string app_session_id;
    std::string run_id;
    // The canonical thread of every write, subagent views included.
    std::string native_session_id;
    // A subagent's agent id; none for the turn's own projection.
    std::optional<std::string> thread_target;
    // The project directory the projection resolves file paths against.
    std::optional<std::string> directory;
};

// Returns early only when the projection has neither changed rows nor rows to
// remove; nothing is marked stored or emitted when the write fails.
platform::async::Task<Result<void>> publish(projection::Projection& projection, PublishTarget target,
                                            history::settlement::OverlayLimits& limits);

} // namespace tovalo::agents::claude::run::turn

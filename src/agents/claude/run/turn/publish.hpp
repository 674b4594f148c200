// The one way a running Claude turn makes live rows visible: the rows of a
// projection that changed go into their timeline target's durable live
// overlay and, when clients must be told, onto the chat stream.
#pragma once

#include "agents/claude/history/settlement.hpp"
#include "agents/claude/projection/projection.hpp"
#include "error/app_error.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_fwd.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// Every publish of a timeline target reads, rewrites and sends its whole
// overlay: the pieces of a streamed reply go out at most once per
// `chat::runs::stream_events::kStreamedRowInterval` per target, as the Codex
// side streams its rows. A streamed change that comes sooner is held back; any
// other change is published at once, and takes the held-back pieces with it.
// Targets are the turn's own projection (no thread) and each subagent's view.
class StreamedPublishing {
public:
    using MonoTime = platform::async::Clock::MonoTime;
    using Target = std::optional<std::string>;

    // May a streamed change of `target` be published now? If not, it is held
    // back until `due_at`.
    bool admit(const Target& target, MonoTime now);
    // `target` was published (whatever the change): nothing of it is held back.
    void published(const Target& target, MonoTime now);
    // When the first held-back target may be published; none when none is held.
    std::optional<MonoTime> due_at() const;
    // Takes the held-back targets whose interval has passed, or all of them.
    std::vector<Target> take_due(MonoTime now);
    std::vector<Target> take_all();

private:
    std::map<Target, MonoTime> last_;
    std::set<Target> held_;
};

} // namespace tovalo::agents::claude::run::turn

// What a task holds only while it works, never while it waits for work
// others run for it: a relay's permit, which a call of a repository whose git
// stalls would otherwise keep from every other request for as long as it waits.
#pragma once

#include "platform/async/task_fwd.hpp"

namespace tovalo::platform::async {

// Put down when the task begins to wait, taken up again before it goes on
// with what it waited for. A task that is cancelled while it waits leaves it
// put down.
class HeldForWork {
public:
    virtual ~HeldForWork() = default;
    virtual void put_down() = 0;
    virtual Task<void> take_up() = 0;
};

} // namespace tovalo::platform::async

// The models a session may choose, from its agent's catalog: the Claude
// catalog of the session's project, or the Codex catalog of the storage
// profile of the session's Codex runtime. A known list is answered at once
// (and refreshed in the background when stale), as the catalog yields it.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_model_option.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::selection {

// The session lookup's error, the runtime's or account's, or the read's when
// no list is held.
platform::async::Task<Result<std::vector<runtime::ChatModelOption>>> list_models(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id);

} // namespace tovalo::agents::dispatch::selection

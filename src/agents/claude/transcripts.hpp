// Reading Claude's saved conversations: one request on a short-lived Claude
// host of the default account, whose saved sessions every account shares.
#pragma once

#include "agents/claude/runtime/process.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude {

// Starts a host, sends `request` (an object with "method" and its members),
// stops the host and answers the request's "result" (null when absent). A
// failed stop wins over the answer.
platform::async::Task<Result<nlohmann::json>> read_transcripts(std::shared_ptr<platform::shell::AppHandle> app,
                                                               nlohmann::json request,
                                                               runtime::process::ClaudeHostOptions options = {});

} // namespace tovalo::agents::claude

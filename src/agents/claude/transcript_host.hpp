// A Claude host opened only to read saved conversations: it runs on the
// default account, drops every event, and serves reads until it is closed.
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

class TranscriptHost {
public:
    static platform::async::Task<Result<TranscriptHost>> open(std::shared_ptr<platform::shell::AppHandle> app,
                                                              runtime::process::ClaudeHostOptions options = {});
    // Exactly as ClaudeHost::request.
    platform::async::Task<Result<nlohmann::json>> read(nlohmann::json message) const;
    // Stops the host; a failed stop is only logged.
    static platform::async::Task<void> close(TranscriptHost host);

    const std::shared_ptr<runtime::process::ClaudeHost>& host() const { return host_; }

private:
    TranscriptHost(std::shared_ptr<runtime::process::ClaudeHost> host, runtime::process::ClaudeHostEvents discarding)
        : host_(std::move(host)), discarding_(std::move(discarding)) {}
    std::shared_ptr<runtime::process::ClaudeHost> host_;
    // Kept drained so that the host's answers never wait behind its events.
    runtime::process::ClaudeHostEvents discarding_;
};

} // namespace tovalo::agents::claude

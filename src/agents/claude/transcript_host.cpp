/*
 * Wraps a spawned Claude host for a series of reads: open starts it and sets its events to be
 * discarded, read forwards one request, and close shuts it down. The host and the discarding of
 * its events live together in one object, which close consumes.
 */
#include "agents/claude/transcript_host.hpp"

#include "agents/claude/runtime/paths.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::claude {

using platform::async::Task;

namespace {
constexpr std::string_view kTarget = "app::agents::claude";
}

Task<Result<TranscriptHost>> TranscriptHost::open(std::shared_ptr<platform::shell::AppHandle> app,
                                                  runtime::process::ClaudeHostOptions options) {
    auto paths = runtime::paths::ClaudePaths::resolve(*app);
    if (!paths) co_return Err(std::move(paths).error());
    // Saved conversations are shared by every account: the default account
    // reads them, whichever account is active.
    auto spawned = co_await runtime::process::ClaudeHost::spawn(std::move(*paths),
                                                                runtime::accounts::ClaudeHome::default_home(), options);
    if (!spawned) co_return Err(std::move(spawned).error());
    auto discarding = co_await runtime::process::discard_events(std::move(spawned->events));
    co_return TranscriptHost(std::move(spawned->host), std::move(discarding));
}

// The coroutine holds its own reference to the host, so the host outlives the wait for its answer.
Task<Result<nlohmann::json>> TranscriptHost::read(nlohmann::json message) const {
    auto host = host_;
    auto answer = co_await host->request(std::move(message));
    co_return answer;
}

// Taking the object by value ends its use here. Events go on being discarded until the shutdown
// has finished; only then are the event stream and the host reference released.
Task<void> TranscriptHost::close(TranscriptHost host) {
    auto stopped = co_await host.host_->shutdown();
    if (!stopped) LOG_WARN(kTarget, "Could not stop a Claude transcript host: {}", stopped.error().to_string());
    host.discarding_.close();
    host.host_.reset();
}

} // namespace tovalo::agents::claude

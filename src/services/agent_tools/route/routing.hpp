// Where an agent's tool call comes from: the calling session with its active
// run and project directory, the call's id, and the agent thread that made it
// when that is not the session's own. A Claude call carries these; a Codex
// call names its thread, whose session is looked up among the Codex session
// links. Every failure is a text for the unsuccessful tool result.
//
// Until the agent tool runtime builds the Claude and Codex routings, the
// placeholder beside this answers every question with
// "The Tovalo app tool routing is not available yet.".
#pragma once

#include "platform/async/task_fwd.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::route {

inline constexpr std::string_view kNoCallId = "The tool call did not name its call id.";
inline constexpr std::string_view kNoCodexThread = "The tool call did not name the Codex thread that made it.";

struct AppToolRoute {
    std::string session_id;
    std::optional<std::string> active_run_id;
    std::optional<std::string> project_directory;

    bool operator==(const AppToolRoute&) const = default;
};

class AppToolRouting {
public:
    virtual ~AppToolRouting();

    virtual platform::async::Task<std::expected<AppToolRoute, std::string>> resolve() const = 0;
    virtual std::expected<std::string, std::string> call_id() const = 0;
    // None when the call came from the session's own thread.
    virtual platform::async::Task<std::expected<std::optional<std::string>, std::string>> agent_thread() const = 0;
};

} // namespace tovalo::services::agent_tools::route

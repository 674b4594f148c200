// Where an agent's tool call comes from: the calling session with its active
// run and project directory, the call's id, and the agent thread that made it
// when that is not the session's own. A Claude call carries these; a Codex
// call names its thread, whose session is looked up among the Codex session
// links. Every failure is a text for the unsuccessful tool result.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::services::agent_tools::route {

inline constexpr std::string_view kNoCallId = "The tool call did not name its call id.";
inline constexpr std::string_view kNoCodexThread = "The tool call did not name the Codex thread that made it.";
inline constexpr std::string_view kNoCodexTurn = "The tool call did not name its turn.";

struct AppToolRoute {
    std::string session_id;
    std::optional<std::string> active_run_id;
    std::optional<std::string> project_directory;

    bool operator==(const AppToolRoute&) const = default;
};

// A Codex call's thread id and turn id.
using CodexTurn = std::pair<std::string, std::string>;

class AppToolRouting {
public:
    virtual ~AppToolRouting();

    virtual platform::async::Task<std::expected<AppToolRoute, std::string>> resolve() const = 0;
    virtual std::expected<std::string, std::string> call_id() const = 0;
    // None when the call came from the session's own thread.
    virtual platform::async::Task<std::expected<std::optional<std::string>, std::string>> agent_thread() const = 0;
    // The thread id (trimmed) and the turn id (as sent) of a Codex call; none
    // for any other agent.
    virtual std::expected<std::optional<CodexTurn>, std::string> codex_turn() const;
    // The "params" of a Codex tool request; none for any other agent.
    virtual const nlohmann::json* codex_request() const;
};

// A call of a Claude run: everything is known to the run.
class ClaudeAppToolRouting final : public AppToolRouting {
public:
    ClaudeAppToolRouting(AppToolRoute route, std::string call_id, std::optional<std::string> agent_thread);

    platform::async::Task<std::expected<AppToolRoute, std::string>> resolve() const override;
    std::expected<std::string, std::string> call_id() const override;
    platform::async::Task<std::expected<std::optional<std::string>, std::string>> agent_thread() const override;

private:
    AppToolRoute route_;
    std::string call_id_;
    std::optional<std::string> agent_thread_;
};

// A Codex "item/tool/call" over its "params" object, which is read lazily:
// "threadId", "turnId", "callId". The thread's session is the base session of
// its available Codex session link.
class CodexAppToolRouting final : public AppToolRouting {
public:
    explicit CodexAppToolRouting(nlohmann::json params);

    platform::async::Task<std::expected<AppToolRoute, std::string>> resolve() const override;
    std::expected<std::string, std::string> call_id() const override;
    platform::async::Task<std::expected<std::optional<std::string>, std::string>> agent_thread() const override;
    std::expected<std::optional<CodexTurn>, std::string> codex_turn() const override;
    const nlohmann::json* codex_request() const override;

private:
    nlohmann::json params_;
};

} // namespace tovalo::services::agent_tools::route

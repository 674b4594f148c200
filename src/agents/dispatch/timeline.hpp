// What the chat commands and the remote API need of the agent dispatch to read
// timelines: a session window (newest or around a place), an older page, the
// same for a child thread, the reads of a command's output, and the child
// agents of a session. Each reads the session (its base session's row) and
// routes by the stored agent to the Codex or the Claude history, with no
// default and no fallback from one agent to the other.
//
// Tests may register scripted TimelineLoaders or an AgentThreadLister in
// shared state; without one the agent dispatch's own routing answers.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "chat/contracts/models/agent_threads.hpp"
#include "chat/presentation/models/timeline_blocks/page/page.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::timeline {

using chat::contracts::ArtifactOutputSource;
using chat::contracts::CommandOutputRangeResult;
using chat::contracts::ProtocolOutputSource;
using chat::presentation::messages::anchor::ChatTimelinePlace;
using chat::presentation::models::timeline_blocks::page::ChatLoadResult;
using chat::presentation::models::timeline_blocks::page::ChatTimelinePageResult;

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;

class TimelineLoaders {
public:
    virtual ~TimelineLoaders() = default;

    virtual platform::async::Task<Result<ChatLoadResult>> load_window(AppPtr app, std::string app_session_id,
                                                                      std::uint64_t page_size, bool reset_window) = 0;
    // `thread_id`: the child thread to open, none for the session's own timeline.
    virtual platform::async::Task<Result<ChatLoadResult>> load_anchored_window(AppPtr app, std::string app_session_id,
                                                                               ChatTimelinePlace place,
                                                                               std::optional<std::string> thread_id,
                                                                               std::uint64_t page_size) = 0;
    virtual platform::async::Task<Result<ChatTimelinePageResult>> load_page_before(
        AppPtr app, std::string app_session_id, std::string before_cursor, std::string expected_boundary_token,
        std::uint64_t page_size) = 0;
    virtual platform::async::Task<Result<ChatLoadResult>> load_child_thread(AppPtr app, std::string app_session_id,
                                                                            std::string thread_id,
                                                                            std::uint64_t page_size) = 0;
    virtual platform::async::Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(
        AppPtr app, std::string app_session_id, std::string thread_id, std::uint64_t page_size,
        std::string before_cursor, std::string expected_boundary_token) = 0;
    virtual platform::async::Task<Result<CommandOutputRangeResult>> read_protocol_command_output(
        AppPtr app, std::string app_session_id, ProtocolOutputSource source, std::uint64_t offset,
        std::uint64_t max_bytes) = 0;
};

// Each through the registered TimelineLoaders, else the agent dispatch's own.
// A Codex window or thread load runs under a 90-second limit (the session's
// page before has none, a thread's page before has its own); a Claude
// subagent id is trimmed and must be 1 to 64 ASCII letters and digits.
platform::async::Task<Result<ChatLoadResult>> load_window(AppPtr app, std::string app_session_id,
                                                          std::uint64_t page_size, bool reset_window);
platform::async::Task<Result<ChatLoadResult>> load_anchored_window(AppPtr app, std::string app_session_id,
                                                                   ChatTimelinePlace place,
                                                                   std::optional<std::string> thread_id,
                                                                   std::uint64_t page_size);
platform::async::Task<Result<ChatTimelinePageResult>> load_page_before(AppPtr app, std::string app_session_id,
                                                                       std::string before_cursor,
                                                                       std::string expected_boundary_token,
                                                                       std::uint64_t page_size);
platform::async::Task<Result<ChatLoadResult>> load_child_thread(AppPtr app, std::string app_session_id,
                                                                std::string thread_id, std::uint64_t page_size);
platform::async::Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(
    AppPtr app, std::string app_session_id, std::string thread_id, std::uint64_t page_size, std::string before_cursor,
    std::string expected_boundary_token);
platform::async::Task<Result<CommandOutputRangeResult>> read_protocol_command_output(AppPtr app,
                                                                                     std::string app_session_id,
                                                                                     ProtocolOutputSource source,
                                                                                     std::uint64_t offset,
                                                                                     std::uint64_t max_bytes);

// A range of a command-output artefact stored by the desktop, for either
// agent: the command output store's read, unchanged.
platform::async::Task<Result<CommandOutputRangeResult>> read_artifact_command_output(AppPtr app,
                                                                                     std::string app_session_id,
                                                                                     ArtifactOutputSource source,
                                                                                     std::uint64_t offset,
                                                                                     std::uint64_t max_bytes);

// The child agents a session's agent started and, for Claude, its workflows
// (always empty for Codex), as the session's agent lists them.
struct AgentThreadListing {
    std::vector<chat::contracts::models::AgentThread> threads;
    std::vector<chat::contracts::models::AgentWorkflow> workflows;
};

class AgentThreadLister {
public:
    virtual ~AgentThreadLister() = default;
    // Loads the session (VALIDATION_ERROR "The chat session does not exist."
    // when there is none) and lists by its agent.
    virtual platform::async::Task<Result<AgentThreadListing>> list_agent_threads(AppPtr app,
                                                                                 std::string app_session_id) = 0;
};

// Through the registered AgentThreadLister, else the agent dispatch's own.
platform::async::Task<Result<AgentThreadListing>> list_agent_threads(AppPtr app, std::string app_session_id);

} // namespace tovalo::agents::dispatch::timeline

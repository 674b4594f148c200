#include "agents/dispatch/timeline.hpp"

#include "agents/claude/history/anchor.hpp"
#include "agents/claude/history/history.hpp"
#include "agents/claude/projection/tools/results.hpp"
#include "agents/claude/subagents/saved.hpp"
#include "agents/claude/transcripts.hpp"
#include "agents/codex/app_server/client.hpp"
#include "agents/codex/child_threads/listing.hpp"
#include "agents/codex/command_output/storage/reading.hpp"
#include "agents/codex/command_output/store.hpp"
#include "agents/codex/session/thread_controls.hpp"
#include "agents/codex/timeline_loading/child_timeline.hpp"
#include "agents/codex/timeline_loading/command_output_range.hpp"
#include "agents/codex/timeline_loading/timeline_loading.hpp"
#include "agents/dispatch/session.hpp"
#include "chat/timeline/saved_command_output.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::dispatch::timeline {

using platform::async::Task;
using runtime::ChatAgent;
namespace codex_loading = codex::timeline_loading;

namespace {

// The subagent a Claude thread load names: the id trimmed, then checked.
Result<std::string> claude_subagent_id(std::string_view thread_id) {
    std::string trimmed(utils::text::trim(thread_id));
    TRY(claude::history::validate_agent_id(trimmed));
    return trimmed;
}

// A child thread's window at an anchor, its id as the caller gave it.
Task<Result<ChatLoadResult>> codex_anchored_thread_window(AppPtr app, std::string app_session_id,
                                                          std::string thread_id, ChatTimelinePlace place,
                                                          std::uint64_t page_size) {
    auto limited = co_await platform::async::timeout(
        codex_loading::kCodexHistoryLoadTimeLimit,
        codex_loading::child_timeline::load_anchored_child_thread(std::move(app), std::move(app_session_id), thread_id,
                                                                  page_size, std::move(place)));
    if (!limited) co_return Err(codex_loading::child_timeline::codex_thread_history_load_timed_out(thread_id));
    co_return std::move(*limited);
}

// The main timeline at an anchor, answered with the load's completion line.
Task<Result<ChatLoadResult>> codex_anchored_window(AppPtr app, std::string app_session_id, ChatTimelinePlace place,
                                                   std::uint64_t page_size) {
    const auto started = codex_loading::codex_load_now();
    auto limited = co_await platform::async::timeout(
        codex_loading::kCodexHistoryLoadTimeLimit,
        codex_loading::load_anchored_timeline(std::move(app), app_session_id, page_size, std::move(place)));
    codex_loading::CodexLoadOutcome outcome = codex_loading::CodexLoadTimedOut{};
    if (limited) outcome = std::move(*limited);
    co_return codex_loading::complete_codex_load_result(started, app_session_id, std::move(outcome));
}

// The range from the app-server that runs the command's thread; the lease
// taken by the thread's resolution is held until the reply is read.
Task<Result<CommandOutputRangeResult>> read_codex_command_output(AppPtr app, std::string app_session_id,
                                                                 ProtocolOutputSource source, std::uint64_t offset,
                                                                 std::uint64_t max_bytes) {
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto resolved = co_await codex::session::thread_controls::resolve_codex_thread_for_chat(
        std::move(app), std::move(*settings), std::move(app_session_id), source.thread_id);
    if (!resolved) co_return Err(AppError::external_service_error(resolved.error().to_string()));
    if (resolved->thread_id != source.thread_id) {
        co_return Err(AppError::conflict(std::string(kOutputOfAnotherCodexThread)));
    }
    nlohmann::json params = {{"threadId", source.thread_id},
                             {"turnId", source.turn_id},
                             {"itemId", source.item_id},
                             {"updatedAtOrdinal", source.updated_at_ordinal},
                             {"offset", offset},
                             {"maxBytes", max_bytes}};
    auto answer = co_await resolved->server.client->request("thread/commandOutput/read", std::move(params));
    if (!answer) co_return Err(std::move(answer).error());
    co_return codex::timeline_loading::command_output_range::protocol_command_output_range_result(
        std::move(*answer), source.thread_id, source.turn_id, source.item_id, source.updated_at_ordinal);
}

// The range cut from the tool result saved in the transcript: the main
// conversation's when the thread is the bound conversation, else a subagent's.
Task<Result<CommandOutputRangeResult>> read_claude_command_output(AppPtr app, std::string app_session_id,
                                                                  ProtocolOutputSource source, std::uint64_t offset,
                                                                  std::uint64_t max_bytes) {
    auto bound = co_await claude::history::bound_history(app, std::move(app_session_id));
    if (!bound) co_return Err(std::move(bound).error());
    nlohmann::json request = {{"method", "toolOutput"},
                              {"cwd", bound->session.project_directory},
                              {"sessionId", bound->native_session_id},
                              {"toolUseId", source.item_id}};
    if (source.thread_id != bound->native_session_id) {
        CO_TRY(claude::history::validate_agent_id(source.thread_id));
        request["agentId"] = source.thread_id;
    }
    auto answer = co_await claude::read_transcripts(std::move(app), std::move(request));
    if (!answer) co_return Err(std::move(answer).error());
    if (claude::history::answer_flag(*answer, "missing")) {
        co_return Err(AppError::not_found_error(std::string(kClaudeOutputNotSaved)));
    }
    const auto content = answer->is_object() ? answer->find("content") : answer->end();
    const std::string output = claude::projection::tools::results::result_text(
        answer->is_object() && content != answer->end() ? *content : nlohmann::json(nullptr));
    co_return chat::timeline::saved_command_output::saved_command_output_range(
        output, source.thread_id, source.turn_id, source.item_id, source.updated_at_ordinal, offset, max_bytes);
}

class AgentTimelineLoaders final : public TimelineLoaders {
public:
    Task<Result<ChatLoadResult>> load_window(AppPtr app, std::string app_session_id, std::uint64_t page_size,
                                             bool reset_window) override {
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case ChatAgent::Codex: {
            auto window = co_await codex_loading::load_window(std::move(app), std::move(app_session_id), page_size,
                                                              reset_window);
            co_return window;
        }
        case ChatAgent::Claude: {
            auto window = co_await claude::history::load_timeline(std::move(app), std::move(app_session_id),
                                                                  std::nullopt, page_size);
            co_return window;
        }
        }
        co_return Err(unknown_session_agent());
    }

    Task<Result<ChatLoadResult>> load_anchored_window(AppPtr app, std::string app_session_id, ChatTimelinePlace place,
                                                      std::optional<std::string> thread_id,
                                                      std::uint64_t page_size) override {
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case ChatAgent::Codex: {
            if (thread_id) {
                auto window = co_await codex_anchored_thread_window(std::move(app), std::move(app_session_id),
                                                                    std::move(*thread_id), std::move(place), page_size);
                co_return window;
            }
            auto window =
                co_await codex_anchored_window(std::move(app), std::move(app_session_id), std::move(place), page_size);
            co_return window;
        }
        case ChatAgent::Claude: {
            auto window = co_await claude::history::anchor::load_anchored(
                std::move(app), std::move(app_session_id), std::move(place), std::move(thread_id), page_size);
            co_return window;
        }
        }
        co_return Err(unknown_session_agent());
    }

    Task<Result<ChatTimelinePageResult>> load_page_before(AppPtr app, std::string app_session_id,
                                                          std::string before_cursor,
                                                          std::string expected_boundary_token,
                                                          std::uint64_t page_size) override {
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case ChatAgent::Codex: {
            auto page = co_await codex_loading::load_page_before(std::move(app), std::move(app_session_id),
                                                                 std::move(before_cursor),
                                                                 std::move(expected_boundary_token), page_size);
            co_return page;
        }
        case ChatAgent::Claude: {
            auto page = co_await claude::history::page_before(std::move(app), std::move(app_session_id), std::nullopt,
                                                              std::move(before_cursor),
                                                              std::move(expected_boundary_token), page_size);
            co_return page;
        }
        }
        co_return Err(unknown_session_agent());
    }

    Task<Result<ChatLoadResult>> load_child_thread(AppPtr app, std::string app_session_id, std::string thread_id,
                                                   std::uint64_t page_size) override {
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case ChatAgent::Codex: {
            auto window = co_await codex_loading::child_timeline::load_child_thread(
                std::move(app), std::move(app_session_id), std::move(thread_id), page_size);
            co_return window;
        }
        case ChatAgent::Claude: {
            auto subagent = claude_subagent_id(thread_id);
            if (!subagent) co_return Err(std::move(subagent).error());
            auto window = co_await claude::history::load_timeline(std::move(app), std::move(app_session_id),
                                                                  std::move(*subagent), page_size);
            co_return window;
        }
        }
        co_return Err(unknown_session_agent());
    }

    Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(AppPtr app, std::string app_session_id,
                                                                       std::string thread_id, std::uint64_t page_size,
                                                                       std::string before_cursor,
                                                                       std::string expected_boundary_token) override {
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case ChatAgent::Codex: {
            auto page = co_await codex_loading::child_timeline::load_child_thread_page_before(
                std::move(app), std::move(app_session_id), std::move(thread_id), page_size, std::move(before_cursor),
                std::move(expected_boundary_token));
            co_return page;
        }
        case ChatAgent::Claude: {
            auto subagent = claude_subagent_id(thread_id);
            if (!subagent) co_return Err(std::move(subagent).error());
            auto page = co_await claude::history::page_before(std::move(app), std::move(app_session_id),
                                                              std::move(*subagent), std::move(before_cursor),
                                                              std::move(expected_boundary_token), page_size);
            co_return page;
        }
        }
        co_return Err(unknown_session_agent());
    }

    Task<Result<CommandOutputRangeResult>> read_protocol_command_output(AppPtr app, std::string app_session_id,
                                                                        ProtocolOutputSource source,
                                                                        std::uint64_t offset,
                                                                        std::uint64_t max_bytes) override {
        for (const std::string* identity : {&source.thread_id, &source.turn_id, &source.item_id}) {
            if (utils::text::trim(*identity).empty()) {
                co_return Err(AppError::invalid_argument(std::string(kProtocolOutputIdentityBlank)));
            }
        }
        if (max_bytes == 0 || max_bytes > codex::command_output::storage::reading::kMaxCommandOutputReadBytes) {
            co_return Err(AppError::invalid_argument(std::string(chat::timeline::saved_command_output::kProtocolOutputRangeInvalid)));
        }
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case ChatAgent::Codex: {
            auto range = co_await read_codex_command_output(std::move(app), std::move(app_session_id),
                                                            std::move(source), offset, max_bytes);
            co_return range;
        }
        case ChatAgent::Claude: {
            auto range = co_await read_claude_command_output(std::move(app), std::move(app_session_id),
                                                             std::move(source), offset, max_bytes);
            co_return range;
        }
        }
        co_return Err(unknown_session_agent());
    }
};

class AgentThreadListings final : public AgentThreadLister {
public:
    Task<Result<AgentThreadListing>> list_agent_threads(AppPtr app, std::string app_session_id) override {
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case ChatAgent::Codex: {
            auto threads = co_await codex::child_threads::list_agent_threads(std::move(app), std::move(app_session_id));
            if (!threads) co_return Err(std::move(threads).error());
            co_return AgentThreadListing{std::move(*threads), {}};
        }
        case ChatAgent::Claude: {
            auto listed = co_await claude::subagents::agent_threads(std::move(app), std::move(app_session_id));
            if (!listed) co_return Err(std::move(listed).error());
            co_return AgentThreadListing{std::move(listed->threads), std::move(listed->workflows)};
        }
        }
        co_return Err(unknown_session_agent());
    }
};

std::shared_ptr<TimelineLoaders> timeline_loaders(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<TimelineLoaders>()) return registered;
    static const auto own = std::make_shared<AgentTimelineLoaders>();
    return own;
}

std::shared_ptr<AgentThreadLister> agent_thread_lister(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<AgentThreadLister>()) return registered;
    static const auto own = std::make_shared<AgentThreadListings>();
    return own;
}

} // namespace

Task<Result<ChatLoadResult>> load_window(AppPtr app, std::string app_session_id, std::uint64_t page_size,
                                         bool reset_window) {
    auto loaders = timeline_loaders(*app);
    auto window = co_await loaders->load_window(std::move(app), std::move(app_session_id), page_size, reset_window);
    co_return window;
}

Task<Result<ChatLoadResult>> load_anchored_window(AppPtr app, std::string app_session_id, ChatTimelinePlace place,
                                                  std::optional<std::string> thread_id, std::uint64_t page_size) {
    auto loaders = timeline_loaders(*app);
    auto window = co_await loaders->load_anchored_window(std::move(app), std::move(app_session_id), std::move(place),
                                                         std::move(thread_id), page_size);
    co_return window;
}

Task<Result<ChatTimelinePageResult>> load_page_before(AppPtr app, std::string app_session_id,
                                                      std::string before_cursor, std::string expected_boundary_token,
                                                      std::uint64_t page_size) {
    auto loaders = timeline_loaders(*app);
    auto page = co_await loaders->load_page_before(std::move(app), std::move(app_session_id), std::move(before_cursor),
                                                   std::move(expected_boundary_token), page_size);
    co_return page;
}

Task<Result<ChatLoadResult>> load_child_thread(AppPtr app, std::string app_session_id, std::string thread_id,
                                               std::uint64_t page_size) {
    auto loaders = timeline_loaders(*app);
    auto window =
        co_await loaders->load_child_thread(std::move(app), std::move(app_session_id), std::move(thread_id), page_size);
    co_return window;
}

Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(AppPtr app, std::string app_session_id,
                                                                   std::string thread_id, std::uint64_t page_size,
                                                                   std::string before_cursor,
                                                                   std::string expected_boundary_token) {
    auto loaders = timeline_loaders(*app);
    auto page = co_await loaders->load_child_thread_page_before(std::move(app), std::move(app_session_id),
                                                                std::move(thread_id), page_size,
                                                                std::move(before_cursor),
                                                                std::move(expected_boundary_token));
    co_return page;
}

Task<Result<CommandOutputRangeResult>> read_protocol_command_output(AppPtr app, std::string app_session_id,
                                                                    ProtocolOutputSource source, std::uint64_t offset,
                                                                    std::uint64_t max_bytes) {
    auto loaders = timeline_loaders(*app);
    auto range = co_await loaders->read_protocol_command_output(std::move(app), std::move(app_session_id),
                                                                std::move(source), offset, max_bytes);
    co_return range;
}

Task<Result<CommandOutputRangeResult>> read_artifact_command_output(AppPtr app, std::string app_session_id,
                                                                    ArtifactOutputSource source, std::uint64_t offset,
                                                                    std::uint64_t max_bytes) {
    codex::command_output::CommandOutputRangeRequest request{std::move(app_session_id), std::move(source.run_id),
                                                             std::move(source.command_id), source.generation, offset,
                                                             max_bytes};
    auto range = co_await codex::command_output::read_command_output_range(std::move(app), std::move(request));
    co_return range;
}

Task<Result<AgentThreadListing>> list_agent_threads(AppPtr app, std::string app_session_id) {
    auto lister = agent_thread_lister(*app);
    auto listing = co_await lister->list_agent_threads(std::move(app), std::move(app_session_id));
    co_return listing;
}

} // namespace tovalo::agents::dispatch::timeline

/*
 * Serves timeline reads in two steps: pick an implementation, then pick an agent. The free
 * functions at the end are the entry points; apart from the artefact read, they use a loader or
 * lister registered in the app, or else the shared one defined here. For windows, older pages,
 * child threads and agent lists, the built-in classes look up the session, switch on its stored
 * agent and pass the caller's arguments to that agent's history. A failed lookup is returned
 * before any history is read. Nothing is remembered between calls, so cursors and boundary tokens
 * have to come from the caller each time.
 */
#include "agents/dispatch/timeline.hpp"

#include "agents/claude/history/history.hpp"
#include "agents/claude/subagents/saved.hpp"
#include "agents/codex/child_threads/listing.hpp"
#include "agents/codex/command_output/store.hpp"
#include "agents/codex/timeline_loading/child_timeline.hpp"
#include "agents/codex/timeline_loading/timeline_loading.hpp"
#include "agents/dispatch/session.hpp"
#include "agents/dispatch/timeline_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <utility>

namespace tovalo::agents::dispatch::timeline {

using platform::async::Task;
using runtime::ChatAgent;
namespace codex_loading = codex::timeline_loading;

namespace {

// The subagent a Claude thread load names: the id trimmed, then checked.
Result<std::string> claude_subagent_id(std::string_view thread_id) {
    // Copied into an owned string, because the trimmed text is a view into the caller's thread id.
    std::string trimmed(utils::text::trim(thread_id));
    // The check sees the trimmed text: " a1b2 " passes and is returned as "a1b2", while an id of
    // blanks alone becomes empty and is refused.
    TRY(claude::history::validate_agent_id(trimmed));
    return trimmed;
}

// Has no fields, which lets one instance serve concurrent calls for different apps and sessions.
class AgentTimelineLoaders final : public TimelineLoaders {
public:
    Task<Result<ChatLoadResult>> load_window(AppPtr app, std::string app_session_id, std::uint64_t page_size,
                                             bool reset_window) override {
        // Passes copies, since the app and the id are moved into the agent's call below. The row
        // is used for its agent only; the history gets the id as the caller wrote it, including
        // any scope suffix.
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        // There is no default case. A value that matches neither agent falls out of the switch to
        // the error at the end, instead of being served by the wrong history.
        switch (stored->agent) {
        case ChatAgent::Codex: {
            auto window = co_await codex_loading::load_window(std::move(app), std::move(app_session_id), page_size,
                                                              reset_window);
            co_return window;
        }
        case ChatAgent::Claude: {
            // The empty optional selects the session's own timeline; load_child_thread calls the
            // same function with a subagent id in that place. reset_window has an effect for Codex
            // only and is not passed on here.
            auto window = co_await claude::history::load_timeline(std::move(app), std::move(app_session_id),
                                                                  std::nullopt, page_size);
            co_return window;
        }
        }
        co_return Err(unknown_session_agent());
    }

    // Gives the same answer for any session and place. The session is not looked up, so a missing
    // one is not reported as missing here.
    Task<Result<ChatLoadResult>> load_anchored_window(AppPtr, std::string, ChatTimelinePlace,
                                                      std::optional<std::string>, std::uint64_t) override {
        co_return Err(anchored_windows_unavailable());
    }

    Task<Result<ChatTimelinePageResult>> load_page_before(AppPtr app, std::string app_session_id,
                                                          std::string before_cursor,
                                                          std::string expected_boundary_token,
                                                          std::uint64_t page_size) override {
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case ChatAgent::Codex: {
            // The cursor and the boundary token are passed on untouched and belong together: both
            // must come from the same earlier result, and neither is checked at this level.
            auto page = co_await codex_loading::load_page_before(std::move(app), std::move(app_session_id),
                                                                 std::move(before_cursor),
                                                                 std::move(expected_boundary_token), page_size);
            co_return page;
        }
        case ChatAgent::Claude: {
            // As in load_window, the empty optional means the session's own timeline and not a
            // subagent's.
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
            // Codex gets the thread id exactly as received; the trimming and checking below apply
            // to Claude ids only.
            auto window = co_await codex_loading::child_timeline::load_child_thread(
                std::move(app), std::move(app_session_id), std::move(thread_id), page_size);
            co_return window;
        }
        case ChatAgent::Claude: {
            // Checked before the history is called, so a malformed id comes back as a validation
            // failure and never reaches the Claude history.
            auto subagent = claude_subagent_id(thread_id);
            if (!subagent) co_return Err(std::move(subagent).error());
            auto window = co_await claude::history::load_timeline(std::move(app), std::move(app_session_id),
                                                                  std::move(*subagent), page_size);
            co_return window;
        }
        }
        co_return Err(unknown_session_agent());
    }

    // The page size stands before the cursor here, but after the token in load_page_before. The
    // cursor and the token are both strings, so swapping those two would still compile.
    Task<Result<ChatTimelinePageResult>> load_child_thread_page_before(AppPtr app, std::string app_session_id,
                                                                       std::string thread_id, std::uint64_t page_size,
                                                                       std::string before_cursor,
                                                                       std::string expected_boundary_token) override {
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case ChatAgent::Codex: {
            // Keeps this method's argument order, with the page size ahead of the cursor.
            auto page = co_await codex_loading::child_timeline::load_child_thread_page_before(
                std::move(app), std::move(app_session_id), std::move(thread_id), page_size, std::move(before_cursor),
                std::move(expected_boundary_token));
            co_return page;
        }
        case ChatAgent::Claude: {
            // The id is validated again for every page, since nothing is kept from the call that
            // opened the thread.
            auto subagent = claude_subagent_id(thread_id);
            if (!subagent) co_return Err(std::move(subagent).error());
            // Here the page size goes last, unlike in the Codex call above. The subagent id is
            // what separates this from a page of the session's own timeline.
            auto page = co_await claude::history::page_before(std::move(app), std::move(app_session_id),
                                                              std::move(*subagent), std::move(before_cursor),
                                                              std::move(expected_boundary_token), page_size);
            co_return page;
        }
        }
        co_return Err(unknown_session_agent());
    }

    Task<Result<CommandOutputRangeResult>> read_protocol_command_output(AppPtr, std::string, ProtocolOutputSource,
                                                                        std::uint64_t, std::uint64_t) override {
        co_return Err(protocol_command_output_unavailable());
    }
};

// The counterpart of the loaders for child agents, with the same lookup, switch and error for an
// unknown agent. It brings the two agents' different result types into one listing.
class AgentThreadListings final : public AgentThreadLister {
public:
    Task<Result<AgentThreadListing>> list_agent_threads(AppPtr app, std::string app_session_id) override {
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case ChatAgent::Codex: {
            auto threads = co_await codex::child_threads::list_agent_threads(std::move(app), std::move(app_session_id));
            if (!threads) co_return Err(std::move(threads).error());
            // The empty braces are the workflows: Codex returns a plain list of threads, so that
            // half stays empty.
            co_return AgentThreadListing{std::move(*threads), {}};
        }
        case ChatAgent::Claude: {
            auto listed = co_await claude::subagents::agent_threads(std::move(app), std::move(app_session_id));
            if (!listed) co_return Err(std::move(listed).error());
            // Claude returns both lists in one result, and each is moved out of it separately.
            co_return AgentThreadListing{std::move(listed->threads), std::move(listed->workflows)};
        }
        }
        co_return Err(unknown_session_agent());
    }
};

// The registration is looked up on every call, so a loader registered after the built-in one was
// first used still takes over from the next call.
std::shared_ptr<TimelineLoaders> timeline_loaders(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<TimelineLoaders>()) return registered;
    // Created on the first call that finds no registration, then shared for the life of the
    // process. C++ makes this initialisation happen once even when several threads arrive
    // together.
    static const auto own = std::make_shared<AgentTimelineLoaders>();
    return own;
}

std::shared_ptr<AgentThreadLister> agent_thread_lister(const platform::shell::AppHandle& app) {
    // Looked up separately from the loaders, so a test can replace the lister alone and keep the
    // built-in timeline routing, or the other way round.
    if (auto registered = app.try_state<AgentThreadLister>()) return registered;
    static const auto own = std::make_shared<AgentThreadListings>();
    return own;
}

} // namespace

Task<Result<ChatLoadResult>> load_window(AppPtr app, std::string app_session_id, std::uint64_t page_size,
                                         bool reset_window) {
    // The loader is fetched in its own statement because the next one moves the app away. The
    // local pointer also keeps the loader alive while its coroutine is suspended, as a member
    // coroutine does not own its object.
    auto loaders = timeline_loaders(*app);
    auto window = co_await loaders->load_window(std::move(app), std::move(app_session_id), page_size, reset_window);
    co_return window;
}

Task<Result<ChatLoadResult>> load_anchored_window(AppPtr app, std::string app_session_id, ChatTimelinePlace place,
                                                  std::optional<std::string> thread_id, std::uint64_t page_size) {
    auto loaders = timeline_loaders(*app);
    // The optional thread id is passed through unchecked, so what an unsuitable one leads to is up
    // to the chosen loader.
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

// The built-in loader answers this with an error, so a range can only come from a registered one.
Task<Result<CommandOutputRangeResult>> read_protocol_command_output(AppPtr app, std::string app_session_id,
                                                                    ProtocolOutputSource source, std::uint64_t offset,
                                                                    std::uint64_t max_bytes) {
    auto loaders = timeline_loaders(*app);
    auto range = co_await loaders->read_protocol_command_output(std::move(app), std::move(app_session_id),
                                                                std::move(source), offset, max_bytes);
    co_return range;
}

// Goes straight to the command output store. It looks up no session or agent here, and a
// registered TimelineLoaders does not affect it.
Task<Result<CommandOutputRangeResult>> read_artifact_command_output(AppPtr app, std::string app_session_id,
                                                                    ArtifactOutputSource source, std::uint64_t offset,
                                                                    std::uint64_t max_bytes) {
    // The fields are filled by position, so this order has to match the struct: the run and
    // command ids are adjacent strings, and generation, offset and max_bytes follow. The offset
    // and limit are not clamped here.
    codex::command_output::CommandOutputRangeRequest request{std::move(app_session_id), std::move(source.run_id),
                                                             std::move(source.command_id), source.generation, offset,
                                                             max_bytes};
    auto range = co_await codex::command_output::read_command_output_range(std::move(app), std::move(request));
    co_return range;
}

Task<Result<AgentThreadListing>> list_agent_threads(AppPtr app, std::string app_session_id) {
    // As with the loaders, the lister is chosen before the app is moved and is held until the
    // listing is complete.
    auto lister = agent_thread_lister(*app);
    auto listing = co_await lister->list_agent_threads(std::move(app), std::move(app_session_id));
    co_return listing;
}

} // namespace tovalo::agents::dispatch::timeline

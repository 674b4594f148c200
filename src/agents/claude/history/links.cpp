/*
 * Combines history pages with subagent links, and asks the host single questions about saved
 * conversations. The paged path goes through the newest-page memo or straight to the host, then
 * builds links from the fleet that came with the page. The preview runs on that path without an
 * app session and projects the messages into rows itself. The saved-message check bypasses the
 * memo and opens its own host, so its answer reflects the transcript at that moment.
 */
#include "agents/claude/history/links.hpp"

#include "agents/claude/history/latest.hpp"
#include "agents/claude/subagents/live.hpp"
#include "agents/claude/transcript_host.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tovalo::agents::claude::history {

using platform::async::Task;
using nlohmann::json;

namespace {

// Both the names and the count given to the record reader come from this table, so the two cannot
// disagree.
constexpr std::array<std::string_view, 1> kMessageSavedFields{"saved"};

} // namespace

Task<Result<std::pair<SharedAnswer, Links>>> read_with_links(AppPtr app, std::string cwd,
                                                             std::string native_session_id,
                                                             std::optional<std::string> app_session_id,
                                                             std::optional<std::string> agent_id,
                                                             std::optional<std::string> before,
                                                             std::uint64_t page_size, ClaudeHostOptions options) {
    // An older page always comes from the host: the memo holds newest pages only.
    Result<latest::PageAndFleet> page = Err(AppError::internal_error("The history page was not read."));
    // Both branches yield the same pair of answer and saved fleet, so everything after them is
    // independent of where the page came from.
    if (before) {
        page = co_await latest::read_both(app, std::move(cwd), std::move(native_session_id), std::move(agent_id),
                                          std::move(before), page_size, options);
    } else {
        page = co_await latest::read(app, std::move(cwd), std::move(native_session_id), std::move(agent_id),
                                     page_size, options);
    }
    if (!page) co_return Err(std::move(page).error());
    const auto clock = co_await platform::async::current_clock();
    // Live subagents are merged after the memo, so a remembered page still gets links for the
    // current moment. The fleet moved here is this call's own copy; the memo's entry stays intact.
    const auto fleet = subagents::fleet_of(app_session_id, std::move(page->second), subagents::live::epoch_ms(*clock));
    co_return std::pair{std::move(page->first), subagents::links(fleet)};
}

Task<Result<Preview>> preview(AppPtr app, std::string conversation_id, std::optional<std::string> project_directory,
                              std::uint64_t page_size, ClaudeHostOptions options) {
    // A directory of only whitespace is refused like an absent one, but an accepted one is passed
    // on untrimmed.
    if (!project_directory || utils::text::trim(*project_directory).empty()) {
        co_return Err(AppError::validation_error(std::string(kPreviewNeedsProjectDirectory)));
    }
    if (!utils::ids::parse_uuid(conversation_id)) {
        co_return Err(AppError::validation_error(std::string(kConversationIdInvalid)));
    }
    // The three empty arguments mean no live subagents, the main conversation and the newest page,
    // so a repeated preview can be served from the memo.
    auto page = co_await read_with_links(app, *project_directory, conversation_id, std::nullopt, std::nullopt,
                                         std::nullopt, page_size, options);
    if (!page) co_return Err(std::move(page).error());
    // The reference stays valid because page holds the shared answer until the coroutine ends.
    const json& answer = *page->first;
    // Tested before the messages, so that an unsaved conversation is reported as not found rather
    // than as one without messages.
    if (answer_flag(answer, "missing")) co_return Err(AppError::not_found_error(std::string(kConversationNotSaved)));

    const auto tool_calls = answer.is_object() ? answer.find("toolCalls") : answer.end();
    // An answer without tool calls passes JSON null instead of dereferencing the end iterator.
    projection::Projection projected =
        projection::Projection().with_links(std::move(page->second))
            .with_tool_calls(answer.is_object() && tool_calls != answer.end() ? *tool_calls : json(nullptr), 0);
    auto messages = page_messages(answer);
    if (!messages) co_return Err(std::move(messages).error());
    const std::uint64_t first = page_start(answer);
    // No app session is linked to a previewed conversation, so there are no stored operations to
    // match its messages with.
    const projection::Operations no_operations;
    for (std::size_t i = 0; i < (*messages)->size(); ++i) {
        // The ordinal is the place in the whole transcript, not in the page: with a start of 40,
        // three messages get 40, 41 and 42. The row count restarts for each message.
        projected.message_ordinal = first + i;
        projected.message_row_count = 0;
        projected.message((**messages)[i], no_operations, 0);
    }
    co_return Preview{projected.blocks(std::nullopt, project_directory), answer_flag(answer, "hasOlder"),
                      (*messages)->size()};
}

// The JSON object sorts its keys by name, so the order of these assignments does not affect the
// request.
json message_saved_request(std::string_view cwd, std::string_view native_session_id, std::string_view message_id) {
    json request = json::object();
    request["method"] = "messageSaved";
    request["cwd"] = std::string(cwd);
    request["sessionId"] = std::string(native_session_id);
    request["messageId"] = std::string(message_id);
    return request;
}

Result<MessageSaved> MessageSaved::read(const json& value) {
    auto reader = TRY(platform::json::ObjectReader::open_record(value, "struct MessageSaved", kMessageSavedFields,
                                                                kMessageSavedFields.size()));
    return MessageSaved{TRY(reader.boolean("saved"))};
}

Task<Result<bool>> message_is_saved(AppPtr app, std::string cwd, std::string native_session_id, std::string message_id,
                                    ClaudeHostOptions options) {
    auto host = co_await TranscriptHost::open(std::move(app), options);
    if (!host) co_return Err(std::move(host).error());
    auto answer = co_await host->read(message_saved_request(cwd, native_session_id, message_id));
    // Both branches below replace this error. A failed read or a malformed answer is kept in saved
    // instead of returned at once, because an early return would skip closing the host.
    Result<MessageSaved> saved = Err(AppError::internal_error("The saved-message answer was not read."));
    if (answer) {
        saved = MessageSaved::read(*answer);
    } else {
        saved = Err(std::move(answer).error());
    }
    co_await TranscriptHost::close(std::move(*host));
    if (!saved) co_return Err(std::move(saved).error());
    co_return saved->saved;
}

} // namespace tovalo::agents::claude::history

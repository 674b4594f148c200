/*
 * Routes work on conversations that an agent already has to the Codex or the Claude code. Listing,
 * preview and the lookup of a native id go through an object taken from the app handle's shared
 * state, or else through a built-in one that switches on the agent; the two steps of session
 * creation switch directly. Codex gets the listing arguments as they came, whereas the Claude
 * listing checks its directory, page size and cursor first, and Claude results are fitted into the
 * common types. An agent value that matches no case ends in an error.
 */
#include "agents/dispatch/conversations.hpp"

#include "agents/claude/conversations/conversations.hpp"
#include "agents/claude/history/links.hpp"
#include "agents/claude/pool.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "agents/claude/sessions/creation.hpp"
#include "agents/codex/history/session_access/existing_session_listing/listing.hpp"
#include "agents/codex/history/session_access/existing_sessions/preview.hpp"
#include "agents/codex/session/attachment.hpp"
#include "agents/codex/session/root_mapping.hpp"
#include "agents/dispatch/session.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace tovalo::agents::dispatch::conversations {

using platform::async::Task;

namespace {

namespace codex_listing = codex::history::session_access::existing_session_listing;

// An absent size becomes the default; 0 and anything above the maximum are refused rather than
// clamped, so with a maximum of 100 a request for 101 fails.
Result<std::uint64_t> claude_page_size(std::optional<std::uint64_t> page_size) {
    const std::uint64_t size = page_size.value_or(codex_listing::kDefaultExistingSessionPageSize);
    if (size == 0 || size > codex_listing::kMaxExistingSessionPageSize) {
        return Err(AppError::validation_error(
            fmt::format("pageSize must be between 1 and {}", codex_listing::kMaxExistingSessionPageSize)));
    }
    return size;
}

// Holds no state of its own, so one instance can serve every app handle; what a call needs comes
// in as arguments.
class AgentExistingConversations final : public ExistingConversations {
public:
    Task<Result<ExistingConversationList>> list_existing_conversations(AppPtr app, runtime::ChatAgent agent,
                                                                       std::optional<std::string> project_directory,
                                                                       std::optional<std::uint64_t> page_size,
                                                                       std::optional<std::string> cursor) override {
        switch (agent) {
        case runtime::ChatAgent::Codex: {
            // Size and cursor go on unchecked, an absent size still absent, so the default and the
            // range check of claude_page_size play no part here.
            auto page = co_await codex_listing::list_existing_codex_app_server_sessions(
                std::move(app), std::move(project_directory), std::move(cursor), page_size);
            co_return page;
        }
        case runtime::ChatAgent::Claude: {
            // The checks run in a fixed order, directory, size, cursor, and the first failure is
            // the one reported, before the Claude listing is called.
            auto directory = required_project_directory(std::move(project_directory));
            if (!directory) co_return Err(std::move(directory).error());
            auto size = claude_page_size(page_size);
            if (!size) co_return Err(std::move(size).error());
            std::uint64_t offset = 0;
            // Without a cursor the listing begins at offset 0, the first page; a cursor of "50"
            // begins at offset 50.
            if (cursor) {
                auto parsed = conversation_cursor_offset(*cursor);
                if (!parsed) co_return Err(std::move(parsed).error());
                offset = *parsed;
            }
            auto page = co_await claude::conversations::list(std::move(app), std::move(*directory), offset, *size);
            if (!page) co_return Err(std::move(page).error());
            co_return ExistingConversationList{std::move(page->entries), std::move(page->next_cursor)};
        }
        }
        // The switch has no default, which lets a compiler warn about an agent added without a
        // case; a value outside the enum still gets an error here.
        co_return Err(unknown_session_agent());
    }

    Task<Result<ChatLoadResult>> preview_existing_conversation(AppPtr app, runtime::ChatAgent agent,
                                                               std::optional<std::string> project_directory,
                                                               std::string conversation_id,
                                                               std::uint64_t page_size) override {
        switch (agent) {
        case runtime::ChatAgent::Codex: {
            auto preview = co_await codex::history::session_access::existing_sessions::
                preview_existing_codex_app_server_session(std::move(app), std::move(project_directory),
                                                          std::move(conversation_id), page_size);
            co_return preview;
        }
        case runtime::ChatAgent::Claude: {
            auto directory = required_project_directory(std::move(project_directory));
            if (!directory) co_return Err(std::move(directory).error());
            // The id is passed without a move because the result below needs it twice.
            auto preview = co_await claude::history::preview(std::move(app), conversation_id, std::move(*directory),
                                                             page_size);
            if (!preview) co_return Err(std::move(preview).error());
            ChatLoadResult result;
            result.timeline = std::move(preview->rows);
            result.loaded_entries = preview->messages;
            result.has_older_entries = preview->has_older;
            result.load_state = chat::contracts::ChatLoadState::Ready;
            result.storage_format = chat::contracts::ChatStorageFormat::Native;
            result.native_session_id = conversation_id;
            // The conversation id serves as the boundary token too. The move comes last, after
            // native_session_id has taken its copy.
            result.boundary_token = std::move(conversation_id);
            co_return result;
        }
        }
        co_return Err(unknown_session_agent());
    }
};

// The shared state is asked on each call, so an implementation registered later takes over from
// the built-in one at the next call.
std::shared_ptr<ExistingConversations> existing_conversations_of(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<ExistingConversations>()) return registered;
    // A function-local static is built once, even when the first calls come from several threads,
    // and is then shared by all of them.
    static const auto own = std::make_shared<AgentExistingConversations>();
    return own;
}

// The agent comes from the stored session, not from the caller, so the session has to load before
// either mapping can be read.
class AgentNativeConversations final : public NativeConversationResolver {
public:
    Task<Result<std::optional<std::string>>> resolve_native_conversation_id(AppPtr app,
                                                                            std::string app_session_id) override {
        auto stored = co_await session(app, app_session_id);
        if (!stored) co_return Err(std::move(stored).error());
        switch (stored->agent) {
        case runtime::ChatAgent::Codex: {
            // The settings are taken from `*app` before the next call moves `app` away.
            auto settings = db_utils::registered_settings(*app);
            if (!settings) co_return Err(std::move(settings).error());
            auto root = co_await codex::session::root_mapping::resolve_root_codex_session_mapping(
                std::move(app), std::move(*settings), std::move(app_session_id));
            if (!root) co_return Err(std::move(root).error());
            // Can be empty: a Codex session without a thread succeeds with no id, whereas the
            // Claude case below either gives an id or fails.
            co_return std::move(root->codex_thread_id);
        }
        case runtime::ChatAgent::Claude: {
            auto database = claude::pool(*app);
            if (!database) co_return Err(std::move(database).error());
            auto bound = co_await claude::runtime::storage::binding(std::move(*database), std::move(app_session_id));
            if (!bound) co_return Err(std::move(bound).error());
            co_return std::optional<std::string>(std::move(*bound));
        }
        }
        co_return Err(unknown_session_agent());
    }
};

std::shared_ptr<NativeConversationResolver> native_conversation_resolver_of(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<NativeConversationResolver>()) return registered;
    static const auto own = std::make_shared<AgentNativeConversations>();
    return own;
}

} // namespace

Result<std::string> required_project_directory(std::optional<std::string> project_directory) {
    // Only the test uses the trimmed text; the directory goes back as it came, so " /work " passes
    // with its spaces kept, while a text of spaces alone fails like an absent one.
    if (!project_directory || utils::text::trim(*project_directory).empty()) {
        return Err(AppError::validation_error(std::string(kProjectDirectoryRequired)));
    }
    return std::move(*project_directory);
}

Result<std::uint64_t> conversation_cursor_offset(std::string_view cursor) {
    // std::from_chars takes no plus sign, so one is cut off first: "+50" gives 50, while "++50"
    // still fails on the second sign.
    if (cursor.starts_with('+')) cursor.remove_prefix(1);
    std::uint64_t offset = 0;
    const char* end = cursor.data() + cursor.size();
    const auto [stopped, failure] = std::from_chars(cursor.data(), end, offset);
    // Parsing must use up the whole text. "12a" stops at the "a" and fails, as do "+" and "-1";
    // 18446744073709551616 is one above the largest 64-bit value and is refused as out of range,
    // not wrapped.
    if (cursor.empty() || failure != std::errc() || stopped != end) {
        return Err(AppError::validation_error(std::string(kConversationCursorInvalid)));
    }
    return offset;
}

Task<Result<ExistingConversationList>> list_existing_conversations(AppPtr app, runtime::ChatAgent agent,
                                                                   std::optional<std::string> project_directory,
                                                                   std::optional<std::uint64_t> page_size,
                                                                   std::optional<std::string> cursor) {
    // The implementation is fetched before `app` is moved, and the local pointer keeps it alive
    // until its coroutine has finished.
    auto conversations = existing_conversations_of(*app);
    auto page = co_await conversations->list_existing_conversations(std::move(app), agent, std::move(project_directory),
                                                                    page_size, std::move(cursor));
    co_return page;
}

Task<Result<ChatLoadResult>> preview_existing_conversation(AppPtr app, runtime::ChatAgent agent,
                                                           std::optional<std::string> project_directory,
                                                           std::string conversation_id, std::uint64_t page_size) {
    auto conversations = existing_conversations_of(*app);
    auto preview = co_await conversations->preview_existing_conversation(
        std::move(app), agent, std::move(project_directory), std::move(conversation_id), page_size);
    co_return preview;
}

Task<Result<std::optional<std::string>>> resolve_native_conversation_id(AppPtr app, std::string app_session_id) {
    auto resolver = native_conversation_resolver_of(*app);
    auto resolved = co_await resolver->resolve_native_conversation_id(std::move(app), std::move(app_session_id));
    co_return resolved;
}

Task<Result<std::optional<runtime::Session>>> existing_session_for_conversation(
    AppPtr app, runtime::ChatAgent agent, std::optional<std::string> conversation_id,
    std::string project_root_directory, std::string project_directory) {
    // Without an id there is nothing to match, so the answer is an empty success, given before the
    // agent is even looked at.
    if (!conversation_id) co_return std::optional<runtime::Session>{};
    switch (agent) {
    case runtime::ChatAgent::Codex: {
        auto found = co_await codex::session::attachment::existing_session_for_attachment(
            std::move(app), std::move(*conversation_id), std::move(project_root_directory),
            std::move(project_directory));
        co_return found;
    }
    case runtime::ChatAgent::Claude: {
        // Unlike the Codex lookup, this one is not given the project root, only the project
        // directory.
        auto found = co_await claude::sessions::existing_session(std::move(app), std::move(*conversation_id),
                                                                 std::move(project_directory));
        co_return found;
    }
    }
    co_return Err(unknown_session_agent());
}

// The agent is read before the session is moved into the chosen call. A missing conversation id is
// passed on as it is, not treated as an error, and the agent's result comes back unchanged.
Task<Result<void>> initialize_new_session(AppPtr app, runtime::Session session,
                                          std::optional<std::string> conversation_id) {
    switch (session.agent) {
    case runtime::ChatAgent::Codex: {
        auto initialized = co_await codex::session::attachment::initialize_new_session(
            std::move(app), std::move(session), std::move(conversation_id));
        co_return initialized;
    }
    case runtime::ChatAgent::Claude: {
        auto initialized = co_await claude::sessions::initialize_new_session(std::move(app), std::move(session),
                                                                             std::move(conversation_id));
        co_return initialized;
    }
    }
    co_return Err(unknown_session_agent());
}

} // namespace tovalo::agents::dispatch::conversations

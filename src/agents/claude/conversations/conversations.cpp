/*
 * Answers both questions by sending a small JSON request through read_transcripts and reading the
 * answer into typed values. A page also needs the app's database, where each conversation's owning
 * session is looked up before the entries are built. Errors from the host, the reader or the
 * database end the call at once, so no partial page is returned.
 */
#include "agents/claude/conversations/conversations.hpp"

#include "agents/claude/pool.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "agents/claude/transcripts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/unicode.hpp"

#include <limits>
#include <unordered_map>

namespace tovalo::agents::claude::conversations {

namespace pj = platform::json;
using chat::contracts::models::ExistingConversation;
using platform::async::Task;

namespace {

// The custom title, else the summary; none when blank. A blank custom title
// does not fall back to the summary.
std::optional<std::string> title_of(const NativeConversation& conversation) {
    const std::string& text = conversation.custom_title ? *conversation.custom_title : conversation.summary;
    if (utils::text::is_blank(text)) return std::nullopt;
    return text;
}

// A member of an object answer; an answer of another kind has none.
const nlohmann::json* member(const nlohmann::json& answer, const char* key) {
    // The pointer leads into the answer itself, so it may be used only while that answer is alive
    // and unchanged.
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it == answer.end() ? nullptr : &*it;
}

// offset + count without wrapping past the largest offset.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The test subtracts instead of adding, so it cannot wrap itself. With a five below the
    // maximum and b = 10, 10 > 5 holds and the result is the maximum.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace

ExistingConversation existing(const NativeConversation& conversation, std::string_view project_directory,
                              std::optional<std::string> owner) {
    ExistingConversation entry;
    entry.agent = tovalo::runtime::ChatAgent::Claude;
    entry.conversation_id = conversation.session_id;
    // The conversation's own directory wins; the listed project directory fills in when the host
    // names none.
    entry.project_directory = conversation.cwd ? *conversation.cwd : std::string(project_directory);
    entry.title = title_of(conversation);
    // A title that only repeats the first prompt is dropped, since the same text is already
    // carried as the preview. The comparison is exact.
    if (entry.title && conversation.first_prompt && *entry.title == *conversation.first_prompt) entry.title.reset();
    entry.preview = conversation.first_prompt;
    // Without a creation time the last change stands in, so the entry still has a value in the
    // same unit.
    entry.created_at = conversation.created_at.value_or(conversation.last_modified);
    entry.updated_at = conversation.last_modified;
    entry.git_branch = conversation.git_branch;
    entry.linked_app_session_id = std::move(owner);
    return entry;
}

Task<Result<SavedConversation>> inspect(std::shared_ptr<platform::shell::AppHandle> app, std::string workspace,
                                        std::string id, runtime::process::ClaudeHostOptions options) {
    if (!utils::ids::parse_uuid(id)) co_return Err(AppError::validation_error("The Claude conversation id is invalid."));
    nlohmann::json request = nlohmann::json::object();
    request["method"] = "inspect";
    request["cwd"] = std::move(workspace);
    request["sessionId"] = std::move(id);
    auto answer = co_await read_transcripts(std::move(app), std::move(request), options);
    if (!answer) co_return Err(std::move(answer).error());
    // A null answer means the conversation is not known there. It has to be tested before the
    // member lookup, which would report it as a missing "info" instead.
    if (answer->is_null()) co_return Err(AppError::not_found_error("This Claude conversation is not saved in this workspace."));

    const nlohmann::json* info = member(*answer, "info");
    if (!info) co_return Err(pj::missing_field("info"));
    auto conversation = read_native_conversation(*info);
    if (!conversation) co_return Err(std::move(conversation).error());

    SavedConversation saved;
    // The model is optional: when absent or not a text it stays empty, whereas a missing or
    // unreadable "info" fails the call.
    if (const nlohmann::json* model = member(*answer, "model"); model && model->is_string()) {
        saved.model = model->get<std::string>();
    }
    saved.title = title_of(*conversation);
    co_return saved;
}

Task<Result<ConversationPage>> list(std::shared_ptr<platform::shell::AppHandle> app, std::string project_directory,
                                    std::uint64_t offset, std::uint64_t page_size,
                                    runtime::process::ClaudeHostOptions options) {
    nlohmann::json request = nlohmann::json::object();
    request["method"] = "list";
    request["cwd"] = project_directory;
    request["offset"] = offset;
    request["limit"] = page_size;
    // The app handle and the directory are copied into the request, because both are needed again
    // after the answer arrives.
    auto answer = co_await read_transcripts(app, std::move(request), options);
    if (!answer) co_return Err(std::move(answer).error());

    const nlohmann::json* sessions = member(*answer, "sessions");
    // A missing "sessions" is handed on as a JSON null, so read_array decides what that means.
    auto conversations = pj::read_array(sessions ? *sessions : nlohmann::json(), read_native_conversation);
    if (!conversations) co_return Err(std::move(conversations).error());

    std::unordered_map<std::string, std::string> owners;
    // The database is opened only when there is something to look up, so an empty page does not
    // depend on it.
    if (!conversations->empty()) {
        auto pool = agents::claude::pool(*app);
        if (!pool) co_return Err(std::move(pool).error());
        for (const auto& conversation : *conversations) {
            // The lookups run one after another, and a single failure fails the whole page instead
            // of showing a conversation as unowned.
            auto owner = co_await runtime::storage::owner(*pool, conversation.session_id, options.runtime);
            if (!owner) co_return Err(std::move(owner).error());
            if (*owner) owners.insert_or_assign(conversation.session_id, std::move(**owner));
        }
    }

    ConversationPage page;
    page.entries.reserve(conversations->size());
    for (const auto& conversation : *conversations) {
        std::optional<std::string> owner;
        // The owner is copied out of the map, not moved, so an id listed twice gets its owner both
        // times.
        if (auto it = owners.find(conversation.session_id); it != owners.end()) owner = it->second;
        page.entries.push_back(existing(conversation, project_directory, std::move(owner)));
    }
    const nlohmann::json* more = member(*answer, "hasMore");
    if (more && more->is_boolean() && more->get<bool>()) {
        // The cursor advances by the entries received, not by the size asked for: offset 40 with
        // 18 entries gives "58". A "hasMore" that is absent or not a boolean ends the list.
        page.next_cursor = std::to_string(saturating_add(offset, page.entries.size()));
    }
    co_return page;
}

} // namespace tovalo::agents::claude::conversations

/*
 * Asks a session's agent for a title and stores the answer if the provisional title is still
 * there. generate_and_apply_title() loads the session to learn its agent, sends the same prompt to
 * either Codex or Claude, and passes the answer to replace_provisional_title(). The agent may take
 * a while, so the check that the title is still unchanged happens in the UPDATE itself, not before
 * the request. An event follows only when a row changed.
 */
#include "chat/sessions/titles/generation.hpp"

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/process.hpp"
#include "agents/codex/session_title/session_title.hpp"
#include "chat/sessions/titles/text.hpp"
#include "db_utils/session_repository.hpp"
#include "events/session_events.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace tovalo::chat::sessions::titles::generation {

using platform::async::Task;

namespace {

// Gives either a title or an error, never an empty optional. The optional in the return type only
// matches what the Codex branch gives, so that the caller can treat both answers alike.
Task<Result<std::optional<std::string>>> ask_claude_for_title(std::shared_ptr<platform::shell::AppHandle> app,
                                                              std::string project_directory, std::string prompt) {
    auto paths = agents::claude::runtime::paths::ClaudePaths::resolve(*app);
    if (!paths) co_return Err(std::move(paths).error());
    auto home = co_await agents::claude::runtime::accounts::active(app);
    if (!home) co_return Err(std::move(home).error());
    nlohmann::json request{{"method", "title"}, {"cwd", std::move(project_directory)}, {"prompt", std::move(prompt)}};
    auto answer = co_await agents::claude::runtime::process::ClaudeHost::one_shot(std::move(*paths), std::move(*home),
                                                                                 std::move(request));
    if (!answer) co_return Err(std::move(answer).error());
    std::optional<std::string> title;
    // find() on JSON that is not an object gives end(), so such an answer leaves the title empty,
    // as does a text of which cleaning leaves nothing. Both end in the error below.
    if (const auto found = answer->find("text"); answer->is_object() && found != answer->end() && found->is_string()) {
        title = text::clean_generated_title(found->get<std::string>());
    }
    if (!title) co_return Err(AppError::invalid_response(std::string(kUnusableClaudeTitle)));
    co_return title;
}

// The session as it reads after the title was replaced; none when no row changed.
Result<std::optional<::tovalo::runtime::Session>> replace_provisional_title(const db_utils::SessionRepository& repo,
                                                                  const std::string& base_id,
                                                                  const std::string& title,
                                                                  const std::string& provisional_title) {
    // Test and write are one statement, so a rename made while the agent was answering matches no
    // row and is kept. The new title_source also stops later runs, which look for "placeholder".
    // updated_at always grows, from 500 to 501 for example, even when the clock has not moved.
    auto changed = repo.pool()->execute(
        "UPDATE sessions SET name = $1, title_source = $2, updated_at = MAX(updated_at + 1, created_at) "
        "WHERE id = $3 AND title_source = $4 AND name = $5",
        {title, "generated", base_id, "placeholder", provisional_title});
    if (!changed) {
        return Err(AppError::database_error(
            fmt::format("Failed to replace provisional session title: {}", platform::sql::error_text(changed.error()))));
    }
    if (*changed == 0) return std::optional<::tovalo::runtime::Session>{};
    // A row deleted since the update reads as none, which the caller treats like an unchanged
    // title.
    return repo.get_session_by_id(base_id);
}

} // namespace

// The instruction travels inside the prompt, ahead of the message.
std::string title_prompt(std::string_view source) {
    return fmt::format("{}\n\nCreate a 2 to 4 word title under 36 characters for this first message:\n\n{}",
                       kTitleInstruction, source);
}

Task<Result<void>> generate_and_apply_title(std::shared_ptr<platform::shell::AppHandle> app,
                                            std::string base_session_id, std::string source,
                                            std::string provisional_title) {
    auto repo = app->try_state<db_utils::SessionRepository>();
    if (!repo) co_return Err(AppError::internal_error("The session repository is not initialized."));
    // The row is needed for its agent and project directory. The lambda copies repo, because the
    // store step further down uses it again.
    auto session = co_await platform::async::spawn_blocking(
        [repo, base_session_id] { return repo->get_session_by_id(base_session_id); });
    if (!session) co_return Err(std::move(session).error());
    if (!*session) co_return Result<void>{};

    auto prompt = title_prompt(source);
    // Only a start value; both branches replace it.
    Result<std::optional<std::string>> answer = std::optional<std::string>{};
    if ((*session)->agent == ::tovalo::runtime::ChatAgent::Codex) {
        // provisional_title is not moved here, since the UPDATE still has to compare the stored
        // name with it.
        answer = co_await agents::codex::session_title::generate_session_title(app, base_session_id, std::move(prompt),
                                                                               provisional_title);
    } else {
        answer = co_await ask_claude_for_title(app, (*session)->project_directory, std::move(prompt));
    }
    if (!answer) co_return Err(std::move(answer).error());
    // Only the Codex branch can end here; Claude's unusable answers have already become errors.
    if (!*answer) co_return Result<void>{};

    auto stored = co_await platform::async::spawn_blocking(
        [repo, base_session_id, title = std::move(**answer), provisional_title = std::move(provisional_title)] {
            return replace_provisional_title(*repo, base_session_id, title, provisional_title);
        });
    if (!stored) co_return Err(std::move(stored).error());
    if (!*stored) co_return Result<void>{};
    // The title is stored by now, so an error from here on reports only the missing event and
    // takes nothing back.
    if (auto emitted = events::emit_session_updated_from_model(*app, **stored); !emitted) {
        co_return Err(AppError::internal_error(fmt::format("Failed to emit session event: {}", emitted.error())));
    }
    co_return Result<void>{};
}

} // namespace tovalo::chat::sessions::titles::generation

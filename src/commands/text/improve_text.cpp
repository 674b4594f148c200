/*
 * Turns a piece of text into a rewritten one with a single Codex turn. improve_text trims and
 * checks its input, loads the session, builds the prompt for the mode, leases the app-server
 * client of that session and sends the prompt through it. The session supplies the project
 * directory and name for the prompt, and the same directory again for the turn. Each step returns
 * early on failure, so no client is leased unless the session and the prompt are both there.
 */
#include "commands/text/improve_text.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/one_shot/one_shot.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/reply_style/reply_style.hpp"
#include "api_clients/prompts/unified_prompt.hpp"
#include "db_utils/session_repository.hpp"
#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

namespace tovalo::commands::text {

namespace {

// The repository call blocks, so it runs through spawn_blocking and the coroutine waits for it.
// The result has two layers: an outer error means the lookup failed, while an empty inner value
// means there is no such session, which becomes a job error here.
platform::async::Task<Result<runtime::Session>> load_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string session_id) {
    auto repo = app->try_state<db_utils::SessionRepository>();
    if (!repo) co_return Err(AppError::initialization_error("SessionRepository is not available in app state"));
    // The id is copied into the lambda, not moved, because the "not found" message below still
    // needs it.
    auto session = co_await platform::async::spawn_blocking(
        [repo = std::move(repo), session_id] { return repo->get_session_by_id(session_id); });
    if (!session) co_return Err(std::move(session).error());
    if (!*session) co_return Err(AppError::job_error(fmt::format("Session {} not found", error::cap_input(session_id))));
    co_return std::move(**session);
}

} // namespace

// In the Ste mode the project directory, session name and app handle go unused, and nothing is
// awaited. In the other mode they go to the prompt processor, and the system prompt is put before
// the user prompt with a blank line between. Both modes end with the closing instruction.
platform::async::Task<Result<std::string>> build_text_improvement_prompt(std::shared_ptr<platform::shell::AppHandle> app,
                                                                         std::string project_directory,
                                                                         std::string session_name, std::string text,
                                                                         TextImprovementMode mode) {
    std::string prompt;
    if (mode == TextImprovementMode::Ste) {
        prompt = fmt::format("{}\n\n<text_to_rewrite>\n{}\n</text_to_rewrite>",
                             agents::reply_style::ste_rewrite_instructions(), text);
    } else {
        api_clients::prompts::UnifiedPromptContext context;
        context.project_directory = std::move(project_directory);
        context.task_description = fmt::format("<text_to_improve>\n{}\n</text_to_improve>", text);
        context.model_name = std::string(kTextImprovementModel);
        context.session_name = std::move(session_name);
        context.task_type = api_clients::prompts::TaskType::TextImprovement;
        auto composed = co_await api_clients::prompts::UnifiedPromptProcessor::compose_prompt(std::move(context), std::move(app));
        if (!composed) co_return Err(std::move(composed).error());
        prompt = fmt::format("{}\n\n{}", composed->system_prompt, composed->user_prompt);
    }
    co_return fmt::format("{}\n\n{}", prompt, kClosingInstruction);
}

platform::async::Task<Result<std::string>> improve_text(std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::string session_id, std::string text,
                                                        TextImprovementMode mode) {
#ifdef TOVALO_TEST_SEAMS
    // Looked up before trimming and checking, so a scripted improver receives the caller's values
    // as they came, blank ones included.
    if (auto scripted = app->try_state<TextImprover>()) {
        co_return co_await scripted->improve_text(std::move(app), std::move(session_id), std::move(text), mode);
    }
#endif
    // From here on only the trimmed copies are used: an id of " s1 " is looked up, and leased for,
    // as "s1".
    const std::string id(utils::text::trim(session_id));
    const std::string body(utils::text::trim(text));
    if (id.empty()) co_return Err(AppError::validation_error("Session ID is required"));
    if (body.empty()) co_return Err(AppError::validation_error("Text to improve is required"));

    auto session = co_await load_session(app, id);
    if (!session) co_return Err(std::move(session).error());
    // Directory and name are passed as copies, since the session's directory is needed again for
    // the turn.
    auto prompt = co_await build_text_improvement_prompt(app, session->project_directory, session->name, body, mode);
    if (!prompt) co_return Err(std::move(prompt).error());

    auto leased = co_await agents::codex::app_server::registry::client_lifecycle::
        lease_codex_app_server_for_agent_chat_session(app, id);
    if (!leased) co_return Err(std::move(leased).error());
    auto reply = co_await agents::codex::app_server::one_shot::complete_ephemeral_text(
        std::move(*prompt), std::string(kTextImprovementModel), std::string(kTextImprovementEffort),
        session->project_directory, leased->client);
    // The lease is held for the whole turn and given up before the outcome is looked at, so
    // success and failure release it at the same point.
    leased->lease.reset();
    if (!reply) co_return Err(AppError::job_error(fmt::format("Text improvement failed: {}", reply.error().to_string())));
    if (reply->empty()) co_return Err(AppError::job_error("No improved text returned from Codex"));
    co_return std::move(*reply);
}

#ifdef TOVALO_TEST_SEAMS
TextImprover::~TextImprover() = default;
#endif

} // namespace tovalo::commands::text

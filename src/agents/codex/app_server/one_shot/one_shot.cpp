/*
 * Runs one text prompt as a single turn on a thread of its own and returns the trimmed answer. The
 * request is built first, then the thread is opened, the turn started, and its notifications read
 * to the end under a time limit, with the turn's events discarded. Once the thread is open, each
 * way out first cleans up: a turn that did not finish well is abandoned and its thread unloaded, a
 * finished one only needs the unload. Clean-up errors are logged and do not replace the result.
 */
#include "agents/codex/app_server/one_shot/one_shot.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/turns.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace tovalo::agents::codex::app_server::one_shot {

using platform::async::Task;
using types::turn_requests::CodexAppServerTurnRequest;

namespace {

constexpr std::string_view kOneShotTarget = "app::agents::codex::app_server::runtime::one_shot";

std::string one_shot_trimmed(std::string_view text) { return std::string(tovalo::utils::text::trim(text)); }

} // namespace

Task<Result<void>> IgnoreTurnEvents::handle_turn_event(types::turn_requests::CodexAppServerTurnEvent) {
    co_return Result<void>{};
}

CodexAppServerTurnRequest ephemeral_text_request(std::string prompt, std::string model,
                                                 std::optional<std::string> reasoning_effort,
                                                 std::optional<std::string> working_directory) {
    CodexAppServerTurnRequest request;
    request.text = std::move(prompt);
    request.options.developer_instructions = std::string(kEphemeralDeveloperInstructions);
    if (working_directory) {
        std::string cwd = one_shot_trimmed(*working_directory);
        // The error_code overload reports an unreadable path as false instead of throwing. A
        // folder that is blank, missing or not a directory is left out, and the request still goes
        // ahead.
        std::error_code ec;
        if (!cwd.empty() && std::filesystem::is_directory(cwd, ec)) request.options.cwd = std::move(cwd);
    }
    request.options.model = std::move(model);
    request.options.effort = std::move(reasoning_effort);
    request.options.ephemeral = true;
    request.options.access_mode = tovalo::runtime::ChatAccessMode::ReadOnly;
    return request;
}

// The client and the id are taken by value, so the coroutine frame owns them for as long as the
// call is awaited.
Task<void> unload_ephemeral_thread(std::shared_ptr<CodexAppServerClient> client, std::string thread_id) {
    auto unloaded = co_await client->unload_thread(thread_id);
    if (!unloaded) {
        LOG_WARN(kOneShotTarget, "Failed to unload ephemeral Codex app-server thread '{}': {}", thread_id,
                 unloaded.error().to_string());
    }
}

Task<void> abandon_ephemeral_turn(std::shared_ptr<CodexAppServerClient> client, std::string thread_id,
                                  std::string turn_id) {
    // The turn goes before the thread it runs on. The unload follows even when abandoning failed,
    // so the thread is not left loaded for that reason.
    auto abandoned = co_await client->abandon_turn(thread_id, turn_id);
    if (!abandoned) {
        LOG_WARN(kOneShotTarget, "Failed to abandon ephemeral Codex app-server turn '{}:{}': {}", thread_id, turn_id,
                 abandoned.error().to_string());
    }
    co_await unload_ephemeral_thread(std::move(client), std::move(thread_id));
}

namespace {

// The reader and its handler in one frame, so that a time-out that cancels
// the read drops both together.
Task<turn_events::reader::TurnReadResult> read_one_shot_turn(std::shared_ptr<CodexAppServerClient> client,
                                                              std::string thread_id, std::string turn_id,
                                                              client::conversation::turns::NotificationReceiver notifications) {
    IgnoreTurnEvents handler;
    co_return co_await client->read_turn_to_completion_with_events(std::move(thread_id), std::move(turn_id),
                                                                   std::move(notifications), std::nullopt, handler);
}

} // namespace

Task<Result<std::string>> complete_ephemeral_text(std::string prompt, std::string model,
                                                  std::optional<std::string> reasoning_effort,
                                                  std::optional<std::string> working_directory,
                                                  std::shared_ptr<CodexAppServerClient> client) {
    auto request = ephemeral_text_request(std::move(prompt), std::move(model), std::move(reasoning_effort),
                                          std::move(working_directory));
    // The thread is opened from the request before the request is moved into the turn start. A
    // failure here leaves nothing to clean up, as there is no thread id yet.
    auto thread = co_await client->open_thread_for_turn(request);
    if (!thread) co_return Err(std::move(thread).error());
    const std::string thread_id = *thread;
    auto started = co_await client->start_turn_for_thread(thread_id, std::move(request));
    if (!started) {
        // The thread exists but has no turn to abandon, so unloading it is enough.
        co_await unload_ephemeral_thread(client, thread_id);
        co_return Err(std::move(started).error().error);
    }
    const std::string turn_id = started->start.turn_id;
    // The limit covers only the reading of the turn; opening the thread and starting the turn lie
    // outside it.
    auto read = co_await platform::async::timeout(
        std::chrono::duration_cast<platform::async::Duration>(kOneShotReadLimit),
        read_one_shot_turn(client, thread_id, turn_id, std::move(started->notifications)));
    // The outer result tells whether the read ended in time, the inner one how the turn went.
    // After a time-out the turn may still be running, so it is abandoned and not merely unloaded.
    if (!read) {
        co_await abandon_ephemeral_turn(client, thread_id, turn_id);
        co_return Err(AppError::external_service_error(
            fmt::format("Codex app-server one-shot request timed out after {} seconds", kOneShotReadLimit.count())));
    }
    if (!*read) {
        co_await abandon_ephemeral_turn(client, thread_id, turn_id);
        co_return Err(AppError::external_service_error(read->error().message));
    }
    // The unload comes before the answer is checked, so a blank answer does not leave the thread
    // behind either.
    co_await unload_ephemeral_thread(client, thread_id);
    // The first star opens the time-out's result, the second the turn's.
    std::string answer = one_shot_trimmed(**read);
    if (answer.empty()) co_return Err(AppError::external_service_error("Codex app-server returned an empty text response"));
    co_return answer;
}

} // namespace tovalo::agents::codex::app_server::one_shot

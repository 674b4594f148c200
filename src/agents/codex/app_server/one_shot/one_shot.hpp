// One-shot ephemeral text turns: a single piece of text from the Codex model
// without a visible conversation (a session title, an improved text). The
// request runs as one turn on an ephemeral, read-only thread of an app-server
// the caller has leased and keeps leased; the thread is unloaded again on
// every path on which it was started.
#pragma once

#include "agents/codex/app_server/turn_events/reader/reader.hpp"
#include "agents/codex/app_server/types/turn_requests.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::app_server::one_shot {

inline constexpr std::chrono::seconds kOneShotReadLimit{120};
inline constexpr std::string_view kEphemeralDeveloperInstructions =
    "This is an internal text-only request. Do not call tools, inspect files, modify state, or ask follow-up "
    "questions. Return only the requested text.";

// Drops every event of the turn: nothing of it reaches a timeline.
class IgnoreTurnEvents final : public turn_events::reader::CodexAppServerTurnEventHandler {
public:
    platform::async::Task<Result<void>> handle_turn_event(types::turn_requests::CodexAppServerTurnEvent event) override;
};

// The request of an ephemeral, read-only turn with approval policy "never";
// the working directory only when it names an existing folder.
types::turn_requests::CodexAppServerTurnRequest ephemeral_text_request(std::string prompt, std::string model,
                                                                      std::optional<std::string> reasoning_effort,
                                                                      std::optional<std::string> working_directory);

// The trimmed answer of the turn. EXTERNAL_SERVICE_ERROR "Codex app-server
// returned an empty text response" for a blank one, the turn's failure
// message, or "Codex app-server one-shot request timed out after 120 seconds";
// a failed thread or turn start as it is.
platform::async::Task<Result<std::string>> complete_ephemeral_text(std::string prompt, std::string model,
                                                                   std::optional<std::string> reasoning_effort,
                                                                   std::optional<std::string> working_directory,
                                                                   std::shared_ptr<CodexAppServerClient> client);

// The clean-up steps: they never fail, errors are logged.
platform::async::Task<void> abandon_ephemeral_turn(std::shared_ptr<CodexAppServerClient> client, std::string thread_id,
                                                   std::string turn_id);
platform::async::Task<void> unload_ephemeral_thread(std::shared_ptr<CodexAppServerClient> client, std::string thread_id);

} // namespace tovalo::agents::codex::app_server::one_shot

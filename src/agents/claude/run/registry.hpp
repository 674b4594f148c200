// Steering, cancelling and querying the live Claude runs of RUNS, and the two
// classes every Claude send failure falls in.
#pragma once

#include "agents/claude/run/steer.hpp"
#include "chat/contracts/runs.hpp"
#include "chat/send/request.hpp"
#include "chat/send/send_error.hpp"
#include "error/app_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::runtime {
struct Session;
}

namespace tovalo::agents::claude::run {

inline constexpr std::string_view kNoClaudeModelSelection = "The Claude session has no model selection yet.";

inline constexpr std::string_view kNoActiveTurnToSteer =
    "There is no active agent turn to steer. The message remains queued.";
inline constexpr std::string_view kSteeredTurnChanged =
    "The agent turn changed before this guidance was admitted. The message remains queued.";
inline constexpr std::string_view kRunStoppedWhileTaking =
    "The Claude run stopped while it took this message. Check the timeline before sending it again.";
inline constexpr std::string_view kClaudeRunEnded = "The Claude run ended.";
// A send addressed to another Claude conversation than the session's own.
inline constexpr std::string_view kClaudeChildThread = "Claude child threads cannot receive input from this session.";
inline constexpr std::string_view kRunStoppedBeforeAnswer = "The Claude run stopped before it answered.";

// The message did not reach Claude and may be sent again.
chat::send::ChatSendError unadmitted(std::string cause);
// The message may have reached Claude; never sent again automatically.
chat::send::ChatSendError uncertain(std::string cause);

// Answers one request the run will not serve: a join is refused and stays
// queued, a withdrawal is told that the run ended, progress is dropped.
void refuse_steer(Steer steer);

// Closes the queue (waiting senders are woken and refused) and answers every
// request still in it.
void refuse_waiting_steers(platform::async::Receiver<Steer>& steers);

// Joins the message into the session's running turn.
platform::async::Task<chat::send::ChatSendOutcome> steer_live_run(chat::send::ChatSendRequest request);

// none: no live run; false: the live run is another one; true: the run ended
// after the abort; the text: stopping the host of a run gone without its
// clean-up failed.
platform::async::Task<std::optional<std::expected<bool, std::string>>> cancel(std::string app_session_id,
                                                                              std::string run_id);

// Silently nothing when the live run is absent, another one, or closed.
platform::async::Task<void> publish_worker_progress(std::string app_session_id, std::string run_id,
                                                    std::string tool_call_id, nlohmann::json progress);

struct ClaudeActiveTurn {
    std::string run_id;
    std::string thread_id;
    std::string turn_id;
    bool operator==(const ClaudeActiveTurn&) const = default;
};

struct ClaudeRunSettings {
    std::string account_id;
    std::string model;
    std::optional<std::string> effort;
    bool operator==(const ClaudeRunSettings&) const = default;
};

// None until the run's message id is written.
std::optional<ClaudeActiveTurn> active_turn(std::string_view app_session_id);
std::optional<ClaudeRunSettings> run_settings(std::string_view app_session_id, std::string_view run_id);
// A private worker's settings from the session itself: its model selection
// and the active account; no selection is VALIDATION_ERROR "The Claude session
// has no model selection yet.".
platform::async::Task<Result<ClaudeRunSettings>> session_worker_settings(std::shared_ptr<platform::shell::AppHandle> app,
                                                                         tovalo::runtime::Session session);
bool account_in_use(std::string_view account_id);
bool live_run_vetoes_reclaim(std::string_view app_session_id, std::string_view run_id);
bool live_send_result_has_active_turn(std::string_view app_session_id, const chat::contracts::ChatSendResult& result);

} // namespace tovalo::agents::claude::run

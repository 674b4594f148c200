// The requests the actor has written and whose answers it still awaits: whom
// to answer, by when, and what the answer means for routes and settings; and
// the rules that turn an app-server response into a result or an error.
// Owned by the actor and touched only there.
#pragma once

#include "agents/codex/app_server/notification_routing/delivery.hpp"
#include "error/app_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::agents::codex::app_server::actor::pending {

using notification_routing::delivery::NotificationSender;
using types::notifications::TurnRouteKey;
using MonoTime = platform::async::Clock::MonoTime;

// The started turn a "turn/start" caller receives.
struct CodexAppServerTurnStart {
    std::string thread_id;
    std::string turn_id;
    bool operator==(const CodexAppServerTurnStart&) const = default;
};

struct ValueReply {
    platform::async::OneshotSender<Result<nlohmann::json>> reply;
};
// Answered with the resumed turn, if the thread has one to rejoin.
struct ResumeReply {
    std::string thread_id;
    std::optional<std::string> expected_turn_id;
    NotificationSender reader;
    platform::async::OneshotSender<Result<std::optional<nlohmann::json>>> reply;
    std::optional<std::string> not_before_turn_id = std::nullopt;
};
struct TurnStartReply {
    std::string thread_id;
    NotificationSender reader;
    platform::async::OneshotSender<Result<CodexAppServerTurnStart>> reply;
};
using PendingAppServerReply = std::variant<ValueReply, ResumeReply, TurnStartReply>;

struct PendingAppServerRequest {
    std::string method;
    std::optional<std::string> settings_thread; // value requests only
    PendingAppServerReply reply;
    MonoTime deadline;
    std::uint64_t settings_epoch = 0;

    // For a resume whose response validates and rejoins a running turn with a
    // text id: the route it will register. A query; changes nothing.
    std::optional<TurnRouteKey> running_resume_turn_route(const nlohmann::json& response) const;
};

// By request id; ascending ids are the order of writing.
using PendingAppServerRequests = std::map<std::uint64_t, PendingAppServerRequest>;

// "inProgress"; "completed", "failed" or "interrupted".
bool turn_is_running(const nlohmann::json& turn);
bool turn_has_terminal_status(const nlohmann::json& turn);

Result<void> validate_app_server_response(std::string_view method, const nlohmann::json& response);
// Validated, then the "result" member; null without one.
Result<nlohmann::json> app_server_response_result(std::string_view method, const nlohmann::json& response);
// The trimmed, non-empty id of the result's "turn".
Result<std::string> turn_start_from_response(const nlohmann::json& result);
// The turn to rejoin: the expected one, else the first running, else the last
// ended one; nothing when there is none. Without an expected turn and with
// `not_before_turn_id`, only that turn and the ones after it are looked at
// (nothing when the thread does not list it): an older turn the app-server
// still lists as running (its process died before it saved the turn's end) is
// nobody's continuation.
Result<std::optional<nlohmann::json>> rejoin_turn_from_thread_resume_response(
    const nlohmann::json& result, const std::string& thread_id, const std::optional<std::string>& expected_turn_id,
    const std::optional<std::string>& not_before_turn_id = std::nullopt);

// Answers the reply with EXTERNAL_SERVICE_ERROR carrying `message`; a turn
// reply's reader sender goes with it.
void send_pending_app_server_error(PendingAppServerReply reply, std::string message);
// Empties the table, answering every entry.
void fail_pending_app_server_requests(PendingAppServerRequests& table, const std::string& message);
// Removes and answers the entries whose deadline is at or before `now`.
void expire_due_app_server_requests(PendingAppServerRequests& table, MonoTime now);
// When the next expiry pass is due; none while the table is empty, so that no
// timer runs for nothing.
std::optional<MonoTime> next_pending_deadline(const PendingAppServerRequests& table);

} // namespace tovalo::agents::codex::app_server::actor::pending

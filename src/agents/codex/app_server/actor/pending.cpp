/*
 * Turns app-server answers into values or typed errors and picks the turn a resumed thread
 * continues with. app_server_response_result and running_resume_turn_route read "result" only
 * after validate_app_server_response has accepted the response. The last functions work on the
 * table of waiting requests: they answer entries through their own reply sender, either one by one
 * as deadlines pass or all at once. No state is kept here; the table is the caller's and is
 * changed in place.
 */
#include "agents/codex/app_server/actor/pending.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovalo::agents::codex::app_server::actor::pending {

using json = nlohmann::json;
using json_members::member;
using json_members::string_member;

namespace {

AppError external(std::string detail) { return AppError::external_service_error(std::move(detail)); }

const std::string* data_code(const json& error) {
    const json* data = member(error, "data");
    return data ? string_member(*data, "code") : nullptr;
}

} // namespace

bool turn_is_running(const json& turn) {
    const std::string* status = string_member(turn, "status");
    return status && *status == "inProgress";
}

bool turn_has_terminal_status(const json& turn) {
    const std::string* status = string_member(turn, "status");
    return status && (*status == "completed" || *status == "failed" || *status == "interrupted");
}

// The checks run from general to specific, and the first match decides the error type. A
// "turn/steer" error that carries both "sourceUnavailable" and -32600 is therefore a source error,
// not a rejected steer.
Result<void> validate_app_server_response(std::string_view method, const json& response) {
    const json* error = member(response, "error");
    if (!error) return {};
    const std::string* code = data_code(*error);
    if (code && *code == "sourceUnavailable") {
        return Err(AppError::codex_source_error(fmt::format("codex app-server {} failed: {}", method, error->dump())));
    }
    // The same -32600 on any other method falls through to the external error at the end.
    if (method == "turn/steer") {
        const json* rpc_code = member(*error, "code");
        if (rpc_code && json_members::exact_i64(*rpc_code) == -32600) {
            return Err(AppError::codex_app_server_turn_steer_rejected(error->dump()));
        }
    }
    if (method == "thread/resume" && code && *code == "threadNotFound") {
        return Err(AppError::codex_app_server_thread_not_found());
    }
    return Err(external(fmt::format("codex app-server {} failed: {}", method, error->dump())));
}

// A response with neither "error" nor "result" still succeeds, with a JSON null, so callers that
// need a field must check for it themselves.
Result<json> app_server_response_result(std::string_view method, const json& response) {
    TRY(validate_app_server_response(method, response));
    const json* result = member(response, "result");
    return result ? *result : json();
}

// An id of " t1 " comes back as "t1"; a blank one is an error just like a missing one.
Result<std::string> turn_start_from_response(const json& result) {
    const json* turn = member(result, "turn");
    const std::string* id = turn && turn->is_object() ? string_member(*turn, "id") : nullptr;
    if (!id || utils::text::is_blank(*id)) return Err(external("turn/start returned no turn id"));
    return std::string(utils::text::trim(*id));
}

// An error means the answer contradicts the request or lacks a required part; an empty optional
// means the answer is fine but offers no turn to rejoin.
Result<std::optional<json>> rejoin_turn_from_thread_resume_response(const json& result, const std::string& thread_id,
                                                                    const std::optional<std::string>& expected_turn_id,
                                                                    const std::optional<std::string>& not_before_turn_id) {
    const json* thread = member(result, "thread");
    if (!thread) return Err(external("thread/resume returned no thread"));
    const std::string* id = string_member(*thread, "id");
    if (!id) return Err(external("thread/resume returned no thread id"));
    if (*id != thread_id) {
        return Err(external(fmt::format("thread/resume returned thread '{}' for expected thread '{}'", *id, thread_id)));
    }
    const json* turns = member(*thread, "turns");
    if (!turns || !turns->is_array()) return Err(external("thread/resume returned no turns"));
    if (expected_turn_id) {
        for (const json& turn : *turns) {
            const std::string* turn_id = string_member(turn, "id");
            if (!turn_id || *turn_id != *expected_turn_id) continue;
            // An expected turn counts even when it has ended, so the caller can see how it ended.
            // A status outside the four known ones is an error, because it tells neither that the
            // turn runs nor that it is over.
            if (!turn_is_running(turn) && !turn_has_terminal_status(turn)) {
                return Err(external(fmt::format("thread/resume returned expected turn '{}' without a recognized status",
                                                *expected_turn_id)));
            }
            return std::optional<json>(turn);
        }
        return Err(external(fmt::format("thread/resume returned no expected turn '{}'", *expected_turn_id)));
    }
    auto from = turns->begin();
    if (not_before_turn_id) {
        const auto at = std::find_if(turns->begin(), turns->end(), [&](const json& turn) {
            const std::string* turn_id = string_member(turn, "id");
            return turn_id && *turn_id == *not_before_turn_id;
        });
        // Without the anchor, nothing tells the run's own turns from the ones
        // before them: an old turn a dead process left "inProgress" would be
        // joined and held until its quiet bound.
        if (at == turns->end()) return std::optional<json>();
        from = at;
    }
    // Example: with t1 "inProgress", t2 "completed", t3 "failed" and t2 as the anchor, this loop
    // finds nothing running and the next one returns t3. Without an anchor, t1 is returned here.
    for (auto it = from; it != turns->end(); ++it) {
        if (turn_is_running(*it)) return std::optional<json>(*it);
    }
    // Walks backwards to get the latest ended turn. The iterator steps down before it is read,
    // since end() cannot be dereferenced, and `from` itself is still examined. With an empty list
    // neither loop runs.
    for (auto it = turns->end(); it != from;) {
        --it;
        if (turn_has_terminal_status(*it)) return std::optional<json>(*it);
    }
    return std::optional<json>();
}

std::optional<TurnRouteKey> PendingAppServerRequest::running_resume_turn_route(const json& response) const {
    const auto* resume = std::get_if<ResumeReply>(&reply);
    // Anything but a valid resume answer yields no route, without reporting why; the error itself
    // is left to the code that answers the request.
    if (!resume || !validate_app_server_response(method, response)) return std::nullopt;
    const json* result = member(response, "result");
    if (!result) return std::nullopt;
    auto chosen = rejoin_turn_from_thread_resume_response(*result, resume->thread_id, resume->expected_turn_id,
                                                          resume->not_before_turn_id);
    if (!chosen || !*chosen || !turn_is_running(**chosen)) return std::nullopt;
    const std::string* turn_id = string_member(**chosen, "id");
    if (!turn_id) return std::nullopt;
    return TurnRouteKey{resume->thread_id, *turn_id};
}

// Works for the three reply kinds because each has a `reply` sender, and the error converts to
// whichever Result type that sender carries. Exactly one alternative is visited, so `message` is
// moved once.
void send_pending_app_server_error(PendingAppServerReply reply, std::string message) {
    std::visit([&](auto& kind) { kind.reply.send(Err(external(std::move(message)))); }, reply);
}

void fail_pending_app_server_requests(PendingAppServerRequests& table, const std::string& message) {
    // The table is already empty when the first reply goes out, so an entry filed during the loop
    // is neither answered nor lost here.
    PendingAppServerRequests failed;
    failed.swap(table);
    for (auto& [id, request] : failed) send_pending_app_server_error(std::move(request.reply), message);
}

void expire_due_app_server_requests(PendingAppServerRequests& table, MonoTime now) {
    for (auto it = table.begin(); it != table.end();) {
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        // The entry is moved out before the erase destroys it, because its reply and method are
        // still needed. With deadlines 5, 10 and 12 and `now` at 10, the first two expire and 12
        // stays.
        PendingAppServerRequest expired = std::move(it->second);
        it = table.erase(it);
        send_pending_app_server_error(std::move(expired.reply),
                                      fmt::format("codex app-server {} timed out before completion", expired.method));
    }
}

// Looks at every entry, since the table is ordered by request id and a later request may have the
// earlier deadline.
std::optional<MonoTime> next_pending_deadline(const PendingAppServerRequests& table) {
    std::optional<MonoTime> earliest;
    for (const auto& [id, request] : table) {
        if (!earliest || request.deadline < *earliest) earliest = request.deadline;
    }
    return earliest;
}

} // namespace tovalo::agents::codex::app_server::actor::pending

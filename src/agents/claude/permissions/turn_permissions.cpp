/*
 * Carries a permission through its life within one turn. A request event gets a requester name,
 * becomes an approval, is stored in the turn's map and in PENDING, and is then announced; a
 * permissionResolved event or close() takes it out of both and announces the outcome. Both maps
 * use the same ids, so resolve_permission can find in PENDING what this turn waits on. Sending the
 * user's answer removes nothing: the entry stays until the host reports the resolution, the turn
 * closes or the record is destroyed.
 */
#include "agents/claude/permissions/turn_permissions.hpp"

#include "agents/claude/permissions/pending.hpp"
#include "agents/claude/permissions/saved_name.hpp"
#include "agents/claude/subagents/live.hpp"
#include "agents/claude/subagents/saved.hpp"
#include "chat/send/live/approval_emission.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace tovalo::agents::claude::permissions {

namespace {

using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalEvent;

std::int64_t turn_permissions_now_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A system clock set before 1970 would give a negative count; it becomes 0.
    return std::max<std::int64_t>(since.count(), 0);
}

// A live subagent's display name: its description, else the first line of
// its task that is not blank, trimmed.
std::optional<std::string> turn_permissions_live_name(const subagents::live::LiveRun& live, const std::string& agent_id) {
    auto found = live.subagents.find(agent_id);
    if (found == live.subagents.end()) return std::nullopt;
    if (found->second.description) return *found->second.description;
    if (!found->second.prompt) return std::nullopt;
    std::string_view rest = *found->second.prompt;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = utils::text::trim(rest.substr(0, end));
        if (!line.empty()) return std::string(line);
        // Needed to end the loop after a blank last line: npos + 1 wraps to 0, so remove_prefix
        // would take nothing away and the loop would never finish.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

const std::string* turn_permissions_text(const nlohmann::json& event, const char* key) {
    if (!event.is_object()) return nullptr;
    auto it = event.find(key);
    return it != event.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

} // namespace

PendingPermissions::PendingPermissions(PendingPermissions&& other) noexcept
    : requests(std::move(other.requests)), names(std::move(other.names)) {
    // The language does not promise that a moved-from map is empty. Any entry left behind would
    // make the old object's destructor erase from PENDING a request the new owner still waits on.
    other.requests.clear();
}

// A destructor cannot await, so no event is sent from here; close() is the way that also announces
// the withdrawal.
PendingPermissions::~PendingPermissions() {
    for (const auto& [request_id, request] : requests) PENDING().erase(request_id);
}

platform::async::Task<std::optional<std::string>> requester_name(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 std::string app_session_id,
                                                                 std::optional<std::string> cwd,
                                                                 std::string native_session_id,
                                                                 std::string agent_id) {
    if (auto live = turn_permissions_live_name(subagents::live::snapshot(app_session_id), agent_id)) co_return live;
    if (!cwd) co_return std::nullopt;
    auto read = co_await platform::async::timeout(
        kRequesterLookupLimit, subagents::subagents(std::move(app), app_session_id, *cwd, native_session_id));
    // The outer test is the time limit running out, the inner one a failed read. Both count as no
    // name, so a slow or broken lookup still lets the permission be shown.
    if (!read || !*read) co_return std::nullopt;
    co_return saved_name((**read).subagents, agent_id);
}

platform::async::Task<PermissionRequester> PendingPermissions::requester(const PermissionRun& run,
                                                                         const nlohmann::json& event) {
    const auto* agent_id = turn_permissions_text(event, "agentId");
    if (!agent_id) co_return PermissionRequester::lead();
    if (auto known = names.find(*agent_id); known != names.end()) co_return PermissionRequester::named(known->second);
    const std::string id = *agent_id;
    auto name = co_await requester_name(run.app, run.app_session_id, run.cwd, run.native_session_id, id);
    if (!name) co_return PermissionRequester::unnamed_subagent();
    // Only a name that was found is kept; after a failed lookup the agent's next request tries
    // again.
    names.insert_or_assign(id, *name);
    co_return PermissionRequester::named(std::move(*name));
}

platform::async::Task<Result<void>> PendingPermissions::event(PermissionRun run, nlohmann::json event) {
    const auto* id = turn_permissions_text(event, "requestId");
    if (!id) co_return Err(AppError::external_service_error("Claude permission has no request ID."));
    const std::string request_id = *id;
    const auto* kind = turn_permissions_text(event, "event");
    // Any other event kind, or none at all, is handled below as a new request.
    if (kind && *kind == "permissionResolved") {
        auto waiting = requests.find(request_id);
        // An id this turn does not hold, such as one already resolved or withdrawn, is accepted
        // without announcing anything.
        if (waiting == requests.end()) co_return Result<void>{};
        // Moved out first because erasing destroys the map entry, while the event below still
        // needs the request.
        auto request = std::move(waiting->second);
        requests.erase(waiting);
        PENDING().erase(request_id);
        auto allow = event.find("allow");
        // Only a JSON true counts as accepted; a missing or non-boolean value is announced as
        // declined.
        const bool accepted = allow != event.end() && allow->is_boolean() && allow->get<bool>();
        co_await chat::send::live::approval_emission::emit_live_approval_event(
            run.app, run.app_session_id, run.run_id, std::nullopt,
            ChatApprovalEvent{ChatApprovalEvent::Resolved{
                std::move(request), accepted ? ChatApprovalDecision::Accept : ChatApprovalDecision::Decline}});
        co_return Result<void>{};
    }
    auto who = co_await requester(run, event);
    auto request = permission_request(event, who, run.run_id, run.native_session_id, run.cwd, turn_permissions_now_ms());
    if (!request) co_return Err(std::move(request).error());
    // Both maps are filled before the announcement, so a decision made as soon as the approval
    // appears already finds its request in PENDING.
    requests.insert_or_assign(request_id, *request);
    PENDING().insert(request_id, *request);
    co_await chat::send::live::approval_emission::emit_live_approval_event(
        run.app, run.app_session_id, run.run_id, std::nullopt,
        ChatApprovalEvent{ChatApprovalEvent::Requested{std::move(*request)}});
    co_return Result<void>{};
}

platform::async::Task<void> PendingPermissions::close(std::shared_ptr<platform::shell::AppHandle> app,
                                                      std::string app_session_id, std::string run_id) {
    // The map is emptied before the first await: a permissionResolved event handled while this
    // coroutine is suspended then finds no entry and does not announce a second outcome.
    auto withdrawn = std::move(requests);
    requests.clear();
    for (auto& [request_id, request] : withdrawn) {
        PENDING().erase(request_id);
        co_await chat::send::live::approval_emission::emit_live_approval_event(
            app, app_session_id, run_id, std::nullopt,
            ChatApprovalEvent{ChatApprovalEvent::Resolved{std::move(request), ChatApprovalDecision::Cancel}});
    }
}

} // namespace tovalo::agents::claude::permissions

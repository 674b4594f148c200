/*
 * Builds the JSON answers to approval requests and checks that a resolution fits the request it
 * names. Commands and file changes are answered with a "decision", permission requests with a
 * granted profile and its scope. Refusals come in two forms, one from a parsed request and one
 * straight from the raw message, and both give the same result for the same kind.
 */
#include "agents/codex/app_server/approvals/protocol/responses.hpp"

#include "agents/codex/app_server/approvals/protocol/decisions.hpp"
#include "agents/codex/app_server/json_members.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovalo::agents::codex::app_server::approvals::protocol::responses {

using json = nlohmann::json;
using chat::approvals::models::wire_name;
using chat::presentation::ChatTimelineApprovalKind;

namespace {

// The id is taken as JSON, so a text id goes back as text and an integer id as an integer.
json response_with(json id, json result) {
    json response = json::object();
    response["id"] = std::move(id);
    response["result"] = std::move(result);
    return response;
}

json permission_grant(json permissions, const char* scope) {
    return json{{"permissions", std::move(permissions)}, {"scope", scope}};
}

json decision_result(ChatApprovalDecision decision) { return json{{"decision", wire_name(decision)}}; }

bool offers(const ChatApprovalRequest& request, ChatApprovalDecision decision) {
    const auto& offered = request.available_decisions;
    return std::find(offered.begin(), offered.end(), decision) != offered.end();
}

std::string unavailable(ChatApprovalDecision decision) {
    return fmt::format("approval decision '{}' is not available for this request", wire_name(decision));
}

} // namespace

std::expected<json, std::string> approval_response(const ChatApprovalRequest& request, ChatApprovalDecision decision) {
    // Checked before anything is built, so a decision the request didn't offer never becomes a
    // response, whatever its kind.
    if (!offers(request, decision)) return std::unexpected(unavailable(decision));
    json id = request.request_id.to_json();
    switch (request.kind) {
    case ChatTimelineApprovalKind::CommandExecution: {
        // Each decision but the broad one is sent as its plain wire name.
        if (decision != ChatApprovalDecision::AcceptBroadly) return response_with(std::move(id), decision_result(decision));
        // The broad answer is looked up again in the stored params, using the rules that put
        // AcceptBroadly on offer. The error below covers a request whose decision list and params
        // disagree.
        auto structured = decisions::broad_command_decision(request.params);
        if (!structured) return std::unexpected(std::string("approval request does not contain a positive structured decision"));
        return response_with(std::move(id), json{{"decision", std::move(*structured)}});
    }
    case ChatTimelineApprovalKind::FileChange:
        // The parser doesn't offer this for file changes; the check holds for requests whose list
        // was filled some other way.
        if (decision == ChatApprovalDecision::AcceptBroadly) {
            return std::unexpected(std::string("broad structured approval is only valid for commands"));
        }
        return response_with(std::move(id), decision_result(decision));
    case ChatTimelineApprovalKind::Permissions: break;
    }
    switch (decision) {
    case ChatApprovalDecision::AcceptBroadly:
        return std::unexpected(std::string("broad structured approval is only valid for commands"));
    case ChatApprovalDecision::Accept:
    case ChatApprovalDecision::AcceptForSession: {
        const json* requested = json_members::member(request.params, "permissions");
        // The grant is the requested profile in full, never a part of it. Accept limits it to
        // "turn" and AcceptForSession widens it to "session"; if the params hold no profile, an
        // empty one is granted.
        json granted = requested ? *requested : json::object();
        return response_with(std::move(id), permission_grant(std::move(granted),
                                                             decision == ChatApprovalDecision::Accept ? "turn" : "session"));
    }
    // Cancel has no form of its own for permissions and is answered like Decline. Lists made by
    // the parser leave Cancel out for this kind, so there it already fails the offer check.
    case ChatApprovalDecision::Decline:
    case ChatApprovalDecision::Cancel: break;
    }
    // An empty profile for this turn is how a permissions request is refused.
    return response_with(std::move(id), permission_grant(json::object(), "turn"));
}

// Needs no offered decision and can't fail, so a request can be declined even when Decline is
// missing from its list.
json decline_approval_response(const ChatApprovalRequest& request) {
    if (request.kind == ChatTimelineApprovalKind::Permissions) {
        return response_with(request.request_id.to_json(), permission_grant(json::object(), "turn"));
    }
    return response_with(request.request_id.to_json(), decision_result(ChatApprovalDecision::Decline));
}

// The request id is not compared here, because the caller has used it to find the request. Thread,
// turn and item must each match before the decision is looked at, and the first mismatch gives the
// error text.
std::expected<void, std::string> validate_approval_resolution(const ChatApprovalRequest& request,
                                                              const CodexAppServerApprovalResolution& resolution) {
    if (resolution.thread_id != request.thread_id) {
        return std::unexpected(std::string("approval resolution threadId does not match the pending request"));
    }
    if (resolution.turn_id != request.turn_id) {
        return std::unexpected(std::string("approval resolution turnId does not match the pending request"));
    }
    if (resolution.item_id != request.item_id) {
        return std::unexpected(std::string("approval resolution itemId does not match the pending request"));
    }
    if (!offers(request, resolution.decision)) return std::unexpected(unavailable(resolution.decision));
    return {};
}

// Works from the message alone, so it can refuse an approval that could not be parsed into a
// request. Without an id there is nothing to reply to, and an unknown method is not an approval;
// both give no response.
std::optional<json> fail_closed_approval_response(const json& message) {
    if (!message.is_object() || !message.contains("id")) return std::nullopt;
    const std::string* method = json_members::string_member(message, "method");
    if (!method) return std::nullopt;
    const auto kind = chat::presentation::approval_kind_for_method(*method);
    if (!kind) return std::nullopt;
    if (*kind == ChatTimelineApprovalKind::Permissions) {
        // The id is copied back as received, without the type check that parsing applies. The
        // lookup can't throw, since its presence was tested at the top.
        return response_with(message.at("id"), permission_grant(json::object(), "turn"));
    }
    return response_with(message.at("id"), decision_result(ChatApprovalDecision::Decline));
}

} // namespace tovalo::agents::codex::app_server::approvals::protocol::responses

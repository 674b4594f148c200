/*
 * Works out which decisions a request offers and finds the structured rule behind a broad
 * acceptance. File change and permission requests get fixed lists; a command request uses its own
 * "availableDecisions", or defaults built from its proposed amendments when that is missing or
 * null. The same rule checks serve both offering a broad acceptance and picking the JSON to send
 * back, so the two must change together.
 */
#include "agents/codex/app_server/approvals/protocol/decisions.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovalo::agents::codex::app_server::approvals::protocol::decisions {

using json = nlohmann::json;
using json_members::member;
using json_members::string_member;
using D = ChatApprovalDecision;

namespace {

// Accepts a null pointer, so a lookup result can be passed in directly. An empty array fails too:
// a prefix without words would name no command.
bool non_empty_string_array(const json* value) {
    return value && value->is_array() && !value->empty() &&
           std::all_of(value->begin(), value->end(), [](const json& word) { return word.is_string(); });
}

// An allowed network rule: a host that is not blank and "action" exactly "allow".
bool allowing_network_rule(const json& rule) {
    const std::string* host = string_member(rule, "host");
    const std::string* action = string_member(rule, "action");
    return host && !utils::text::is_blank(*host) && action && *action == "allow";
}

// Keeps the first occurrence, so the server's order survives.
void add_once(std::vector<D>& decisions, D decision) {
    if (std::find(decisions.begin(), decisions.end(), decision) == decisions.end()) decisions.push_back(decision);
}

// There is no name for AcceptBroadly here, so a plain string can't grant it; the caller turns an
// unlisted name into an error.
std::optional<D> plain_decision(const std::string& name) {
    if (name == "accept") return D::Accept;
    if (name == "acceptForSession") return D::AcceptForSession;
    if (name == "decline") return D::Decline;
    if (name == "cancel") return D::Cancel;
    return std::nullopt;
}

} // namespace

std::expected<std::vector<D>, std::string> parse_available_decisions(const json& params,
                                                                     ChatTimelineApprovalKind kind) {
    switch (kind) {
    case ChatTimelineApprovalKind::FileChange: return std::vector<D>{D::Accept, D::AcceptForSession, D::Decline, D::Cancel};
    case ChatTimelineApprovalKind::Permissions: return std::vector<D>{D::Accept, D::AcceptForSession, D::Decline};
    case ChatTimelineApprovalKind::CommandExecution: break;
    }
    const json* available = member(params, "availableDecisions");
    // Missing or null means the defaults apply, whereas an empty array passes this check and ends
    // in the error for no supported decisions.
    if (!available || available->is_null()) return default_command_decisions(params);
    if (!available->is_array()) return std::unexpected(std::string("approval request availableDecisions must be an array or null"));
    std::vector<D> decisions;
    // As an example, "accept", an object with an allowing network rule and a second "accept" give
    // Accept, AcceptBroadly. An unknown string or a number fails the whole list.
    for (const json& entry : *available) {
        if (entry.is_string()) {
            const auto& name = entry.get_ref<const std::string&>();
            auto decision = plain_decision(name);
            // Broad acceptance comes only with a structured rule.
            if (!decision) {
                return std::unexpected(fmt::format("approval request availableDecisions contains unknown decision '{}'", name));
            }
            add_once(decisions, *decision);
        } else if (entry.is_object()) {
            // An object without a usable rule is skipped rather than refused, so the other
            // decisions remain on offer. Several usable objects still give a single AcceptBroadly.
            if (broad_access_from_structured_decision(entry)) add_once(decisions, D::AcceptBroadly);
        } else {
            return std::unexpected(std::string("approval request availableDecisions contains an invalid decision"));
        }
    }
    if (decisions.empty()) return std::unexpected(std::string("approval request availableDecisions contains no supported decisions"));
    return decisions;
}

std::vector<D> default_command_decisions(const json& params) {
    // Broad acceptance is offered only if a structured value can be derived from the same params,
    // since that value has to be sent back later.
    const bool broad = derived_structured_command_decision(params).has_value();
    // A network context takes precedence over additional permissions and is the only default that
    // offers AcceptForSession. With a usable amendment the result is Accept, AcceptForSession,
    // AcceptBroadly, Decline, Cancel.
    if (const json* network = member(params, "networkApprovalContext"); network && network->is_object()) {
        std::vector<D> decisions{D::Accept, D::AcceptForSession};
        if (broad) decisions.push_back(D::AcceptBroadly);
        decisions.insert(decisions.end(), {D::Decline, D::Cancel});
        return decisions;
    }
    // With extra permissions in play the broad choice is left out even when an amendment is
    // proposed.
    if (const json* extra = member(params, "additionalPermissions"); extra && extra->is_object()) {
        return {D::Accept, D::Decline, D::Cancel};
    }
    std::vector<D> decisions{D::Accept};
    if (broad) decisions.push_back(D::AcceptBroadly);
    decisions.insert(decisions.end(), {D::Decline, D::Cancel});
    return decisions;
}

std::optional<json> derived_structured_command_decision(const json& params) {
    if (const json* words = member(params, "proposedExecpolicyAmendment"); non_empty_string_array(words)) {
        // The nested braces build objects: the words "git", "status" become
        // {"acceptWithExecpolicyAmendment": {"execpolicy_amendment": ["git", "status"]}}, the
        // shape that broad_access_from_structured_decision reads.
        return json{{"acceptWithExecpolicyAmendment", {{"execpolicy_amendment", *words}}}};
    }
    const json* rules = member(params, "proposedNetworkPolicyAmendments");
    if (!rules || !rules->is_array()) return std::nullopt;
    // The first allowing rule wins and is copied whole; rules with another action or a blank host
    // are passed over.
    for (const json& rule : *rules) {
        if (rule.is_object() && allowing_network_rule(rule)) {
            return json{{"applyNetworkPolicyAmendment", {{"network_policy_amendment", rule}}}};
        }
    }
    return std::nullopt;
}

// A command prefix is tried first; if its part is unusable, the network part of the same object
// still gets its chance.
std::optional<ChatApprovalBroadAccess> broad_access_from_structured_decision(const json& value) {
    if (!value.is_object()) return std::nullopt;
    if (const json* exec = member(value, "acceptWithExecpolicyAmendment"); exec && exec->is_object()) {
        if (const json* words = member(*exec, "execpolicy_amendment"); non_empty_string_array(words)) {
            return ChatApprovalBroadAccess{ChatApprovalBroadAccess::CommandPrefix{words->get<std::vector<std::string>>()}};
        }
    }
    if (const json* network = member(value, "applyNetworkPolicyAmendment"); network && network->is_object()) {
        const json* rule = member(*network, "network_policy_amendment");
        if (rule && rule->is_object() && allowing_network_rule(*rule)) {
            // The host can be dereferenced because allowing_network_rule has just found it to be a
            // string.
            return ChatApprovalBroadAccess{ChatApprovalBroadAccess::NetworkHost{*string_member(*rule, "host")}};
        }
    }
    return std::nullopt;
}

std::optional<json> broad_command_decision(const json& params) {
    const json* available = member(params, "availableDecisions");
    // Once the server sends a list, only that list counts and proposed amendments are ignored,
    // matching what parse_available_decisions offered.
    if (!available || !available->is_array()) return derived_structured_command_decision(params);
    for (const json& entry : *available) {
        // Plain strings yield no rule and are passed over. The first usable object goes back
        // unchanged, with any further members it carries.
        if (broad_access_from_structured_decision(entry)) return entry;
    }
    return std::nullopt;
}

} // namespace tovalo::agents::codex::app_server::approvals::protocol::decisions

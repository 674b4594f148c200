// The decisions a request offers, its broad rule, and the answers built for
// decisions, declines and requests no router sees.
#include "agents/codex/app_server/approvals/protocol/decisions.hpp"
#include "agents/codex/app_server/approvals/protocol/parsing.hpp"
#include "agents/codex/app_server/approvals/protocol/responses.hpp"
#include "agents/codex/app_server/approvals/resolution.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace tovalo::agents::codex::app_server::approvals::protocol {
namespace {

using json = nlohmann::json;
using chat::approvals::models::ChatApprovalBroadAccess;
using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalRequest;
using chat::approvals::models::ChatApprovalRequestId;
using chat::presentation::ChatTimelineApprovalKind;
using D = ChatApprovalDecision;
using decisions::parse_available_decisions;

// Both constants are decisions as the server would list them, in object form. The tests use them
// as input and also as the expected answer, since a listed rule is returned as it came.
const json kExec = {{"acceptWithExecpolicyAmendment", {{"execpolicy_amendment", {"npm", "test"}}}}};
// The padded host and the additional port show what is kept: the host is not trimmed, and a member
// the parser does not need survives in the returned rule.
const json kNetwork = {{"applyNetworkPolicyAmendment",
                        {{"network_policy_amendment", {{"host", " example.org "}, {"action", "allow"}, {"port", 443}}}}}};

// Puts the list or the error text into one variant, so that a single comparison covers both kinds
// of expected result.
std::variant<std::vector<D>, std::string> offered(const json& params) {
    auto parsed = parse_available_decisions(params, ChatTimelineApprovalKind::CommandExecution);
    if (parsed) return *parsed;
    return parsed.error();
}

TEST(AvailableDecisions, CommandRequests) {
    using Result = std::variant<std::vector<D>, std::string>;
    struct Case {
        json params;
        Result expected;
    };
    // Without a list, or with null, the decisions are derived: accept, decline and cancel, plus
    // accept for session with a network context and accept broadly with a usable proposed rule.
    // The mere presence of additionalPermissions, even empty, takes the broad choice away. A given
    // list keeps its order and loses repeats, and a structured rule in it becomes accept broadly.
    // An unknown object is skipped, but an unknown word is an error, and so is a list with nothing
    // usable left. Thus "accept", "decline", "accept" gives two decisions.
    const std::vector<Case> cases = {
        {json::object(), std::vector<D>{D::Accept, D::Decline, D::Cancel}},
        {{{"availableDecisions", nullptr}, {"proposedExecpolicyAmendment", {"git"}}},
         std::vector<D>{D::Accept, D::AcceptBroadly, D::Decline, D::Cancel}},
        {{{"networkApprovalContext", {{"host", "h"}}}, {"proposedExecpolicyAmendment", {"git"}}},
         std::vector<D>{D::Accept, D::AcceptForSession, D::AcceptBroadly, D::Decline, D::Cancel}},
        {{{"networkApprovalContext", {{"host", "h"}}}}, std::vector<D>{D::Accept, D::AcceptForSession, D::Decline, D::Cancel}},
        {{{"additionalPermissions", json::object()}, {"proposedExecpolicyAmendment", {"git"}}},
         std::vector<D>{D::Accept, D::Decline, D::Cancel}},
        // A number among the words spoils the exec rule; a valid network rule after it still counts.
        {{{"proposedExecpolicyAmendment", {"git", 1}}}, std::vector<D>{D::Accept, D::Decline, D::Cancel}},
        {{{"proposedExecpolicyAmendment", {"git", 1}},
          {"proposedNetworkPolicyAmendments", {{{"host", "h"}, {"action", "allow"}}}}},
         std::vector<D>{D::Accept, D::AcceptBroadly, D::Decline, D::Cancel}},
        {{{"proposedNetworkPolicyAmendments", {{{"host", "h"}, {"action", "deny"}}, {{"host", "  "}, {"action", "allow"}}}}},
         std::vector<D>{D::Accept, D::Decline, D::Cancel}},
        {{{"proposedExecpolicyAmendment", json::array()}}, std::vector<D>{D::Accept, D::Decline, D::Cancel}},
        {{{"availableDecisions", {"accept", "decline", "accept"}}}, std::vector<D>{D::Accept, D::Decline}},
        {{{"availableDecisions", {"cancel", kNetwork, "acceptForSession", kExec}}},
         std::vector<D>{D::Cancel, D::AcceptBroadly, D::AcceptForSession}},
        {{{"availableDecisions", {json{{"other", 1}}, "decline"}}}, std::vector<D>{D::Decline}},
        {{{"availableDecisions", "accept"}}, std::string("approval request availableDecisions must be an array or null")},
        {{{"availableDecisions", {"acceptBroadly"}}},
         std::string("approval request availableDecisions contains unknown decision 'acceptBroadly'")},
        {{{"availableDecisions", {"accept", 1}}}, std::string("approval request availableDecisions contains an invalid decision")},
        {{{"availableDecisions", json::array()}}, std::string("approval request availableDecisions contains no supported decisions")},
        {{{"availableDecisions", {json{{"other", 1}}}}},
         std::string("approval request availableDecisions contains no supported decisions")},
    };
    for (const auto& c : cases) EXPECT_EQ(offered(c.params), c.expected) << c.params;

    // The other kinds offer fixed lists, whatever the params say.
    const json ignored = {{"availableDecisions", "nonsense"}};
    // The text "nonsense" would be an error for a command request. Here it is not looked at, and
    // permissions differ from file changes in offering no cancel.
    EXPECT_EQ(*parse_available_decisions(ignored, ChatTimelineApprovalKind::FileChange),
              (std::vector<D>{D::Accept, D::AcceptForSession, D::Decline, D::Cancel}));
    EXPECT_EQ(*parse_available_decisions(ignored, ChatTimelineApprovalKind::Permissions),
              (std::vector<D>{D::Accept, D::AcceptForSession, D::Decline}));
}

TEST(StructuredDecisions, RecognisedRules) {
    using decisions::broad_access_from_structured_decision;
    EXPECT_EQ(broad_access_from_structured_decision(kExec),
              (ChatApprovalBroadAccess{ChatApprovalBroadAccess::CommandPrefix{{"npm", "test"}}}));
    // The host as sent, not trimmed.
    EXPECT_EQ(broad_access_from_structured_decision(kNetwork),
              (ChatApprovalBroadAccess{ChatApprovalBroadAccess::NetworkHost{" example.org "}}));
    // A malformed exec rule does not hide a network rule beside it.
    json both = kNetwork;
    // An empty word list makes the exec rule unusable, so the search has to go on to the network
    // rule in the same object.
    both["acceptWithExecpolicyAmendment"] = {{"execpolicy_amendment", json::array()}};
    EXPECT_EQ(broad_access_from_structured_decision(both),
              (ChatApprovalBroadAccess{ChatApprovalBroadAccess::NetworkHost{" example.org "}}));
    // Four near misses: a plain string, a null among the words, an action with a capital letter
    // and a host of blanks. Each must give no rule at all, not a partial one.
    for (const json& not_a_rule :
         {json("acceptBroadly"), json{{"acceptWithExecpolicyAmendment", {{"execpolicy_amendment", {"a", nullptr}}}}},
          json{{"applyNetworkPolicyAmendment", {{"network_policy_amendment", {{"host", "h"}, {"action", "Allow"}}}}}},
          json{{"applyNetworkPolicyAmendment", {{"network_policy_amendment", {{"host", " "}, {"action", "allow"}}}}}}}) {
        EXPECT_EQ(broad_access_from_structured_decision(not_a_rule), std::nullopt) << not_a_rule;
    }

    // What is sent back: the listed rule as it stands, else the derived one.
    EXPECT_EQ(decisions::broad_command_decision({{"availableDecisions", {"accept", kNetwork, kExec}}}), kNetwork);
    // A given list is final: if it has no rule, the proposed one is not used in its place.
    // Otherwise a broad rule could be sent back that the server did not offer.
    EXPECT_EQ(decisions::broad_command_decision({{"availableDecisions", {"accept"}}, {"proposedExecpolicyAmendment", {"a"}}}),
              std::nullopt);
    // With no list at all, the proposed words are wrapped in the object form the server uses for a
    // listed rule.
    EXPECT_EQ(decisions::broad_command_decision({{"proposedExecpolicyAmendment", {"a"}}}),
              (json{{"acceptWithExecpolicyAmendment", {{"execpolicy_amendment", {"a"}}}}}));
    // The additional member shows that the proposed rule is copied whole, not rebuilt from host
    // and action.
    const json rule = {{"host", "h"}, {"action", "allow"}, {"extra", 1}};
    // Unusable proposals are passed over one by one: first a string, then a deny rule. The third
    // is the first valid allow rule and is taken.
    EXPECT_EQ(decisions::derived_structured_command_decision(
                  {{"proposedNetworkPolicyAmendments", {"x", json{{"host", "h"}, {"action", "deny"}}, rule}}}),
              (json{{"applyNetworkPolicyAmendment", {{"network_policy_amendment", rule}}}}));
}

// The given params are laid over a valid base, so a test names only what it needs and may also
// override a base member. If parsing does not give a request, the EXPECT records it and std::get
// then throws, which ends the test.
ChatApprovalRequest parse(const char* method, json params, json id = 7) {
    json base = {{"threadId", "t"}, {"turnId", "u"}, {"itemId", "i"}, {"startedAtMs", 1}};
    base.update(params);
    auto parsed = parsing::parse_approval_request(json{{"id", std::move(id)}, {"method", method}, {"params", base}});
    EXPECT_TRUE(std::holds_alternative<ChatApprovalRequest>(parsed));
    return std::get<ChatApprovalRequest>(parsed);
}

constexpr const char* kCommand = "item/commandExecution/requestApproval";
constexpr const char* kFileChange = "item/fileChange/requestApproval";
constexpr const char* kPermissions = "item/permissions/requestApproval";

TEST(ApprovalResponse, PerKindAndDecision) {
    using responses::approval_response;
    // Offers accept for session as a plain word and the exec rule as an object, so one request
    // covers both forms of answer. Cancel is left out on purpose for the error check.
    const auto command = parse(kCommand, {{"availableDecisions", {"accept", "acceptForSession", "decline", kExec}}});
    EXPECT_EQ(*approval_response(command, D::AcceptForSession), (json{{"id", 7}, {"result", {{"decision", "acceptForSession"}}}}));
    // The decision in the answer is the whole rule object from the params, not the word
    // "acceptBroadly".
    EXPECT_EQ(*approval_response(command, D::AcceptBroadly), (json{{"id", 7}, {"result", {{"decision", kExec}}}}));
    EXPECT_EQ(approval_response(command, D::Cancel).error(), "approval decision 'cancel' is not available for this request");

    const auto strings_only = parse(kCommand, {{"availableDecisions", {"accept", "decline"}}});
    EXPECT_EQ(approval_response(strings_only, D::AcceptBroadly).error(),
              "approval decision 'acceptBroadly' is not available for this request");

    // A request whose offered list claims a broad decision its params cannot give.
    auto hollow = strings_only;
    hollow.available_decisions.push_back(D::AcceptBroadly);
    EXPECT_EQ(approval_response(hollow, D::AcceptBroadly).error(),
              "approval request does not contain a positive structured decision");
    // A text id comes back as text in the answer, just as the number 7 comes back as a number
    // above.
    auto file_change = parse(kFileChange, json::object(), "f-1");
    EXPECT_EQ(*approval_response(file_change, D::Cancel), (json{{"id", "f-1"}, {"result", {{"decision", "cancel"}}}}));
    // Here too the offered list is bypassed, and the error now names the kind of request: broad
    // rules exist for commands only.
    file_change.available_decisions.push_back(D::AcceptBroadly);
    EXPECT_EQ(approval_response(file_change, D::AcceptBroadly).error(), "broad structured approval is only valid for commands");

    // Permission answers have no decision word. Accepting returns the requested profile and a
    // scope, "turn" or "session", as the checks below show.
    const json profile = {{"network", {{"enabled", true}}}};
    const auto permissions = parse(kPermissions, {{"permissions", profile}, {"cwd", "/w"}});
    EXPECT_EQ(*approval_response(permissions, D::Accept),
              (json{{"id", 7}, {"result", {{"permissions", profile}, {"scope", "turn"}}}}));
    EXPECT_EQ(*approval_response(permissions, D::AcceptForSession),
              (json{{"id", 7}, {"result", {{"permissions", profile}, {"scope", "session"}}}}));
    // A decline is expressed as an empty set of permissions with the scope "turn", not as an error
    // or a word.
    EXPECT_EQ(*approval_response(permissions, D::Decline),
              (json{{"id", 7}, {"result", {{"permissions", json::object()}, {"scope", "turn"}}}}));
    // The fixed list for permissions has no cancel, so this fails at the check of offered
    // decisions.
    EXPECT_EQ(approval_response(permissions, D::Cancel).error(), "approval decision 'cancel' is not available for this request");
    // Without a profile in the params, accepting still gives a well-formed answer, but with an
    // empty object, so nothing is granted that was not asked for.
    auto stripped = permissions;
    stripped.params.erase("permissions");
    EXPECT_EQ(*approval_response(stripped, D::AcceptForSession),
              (json{{"id", 7}, {"result", {{"permissions", json::object()}, {"scope", "session"}}}}));
    stripped.available_decisions.push_back(D::AcceptBroadly);
    EXPECT_EQ(approval_response(stripped, D::AcceptBroadly).error(), "broad structured approval is only valid for commands");
}

TEST(ApprovalResponse, DeclinesAndValidation) {
    // Offers accept alone, which also makes decline the unavailable decision in the validation
    // cases below.
    const auto command = parse(kCommand, {{"availableDecisions", {"accept"}}});
    // Declined even when decline is not offered; an integer id stays a number.
    EXPECT_EQ(responses::decline_approval_response(command), (json{{"id", 7}, {"result", {{"decision", "decline"}}}}));
    // Here the id is the text "7", and it must not turn into a number. The decline takes the
    // permissions form, since a decision word would not fit this kind of request.
    EXPECT_EQ(responses::decline_approval_response(parse(kPermissions, {{"permissions", json::object()}, {"cwd", "/w"}}, "7")),
              (json{{"id", "7"}, {"result", {{"permissions", json::object()}, {"scope", "turn"}}}}));

    using responses::validate_approval_resolution;
    struct Case {
        CodexAppServerApprovalResolution resolution;
        std::optional<std::string> error;
    };
    const auto id = ChatApprovalRequestId::integer(7);
    // The checks run in the order thread, turn, item, decision, and the first mismatch is
    // reported. The second case is wrong in all four and gets the thread error. Items are compared
    // exactly, so "i " with a trailing blank does not match "i".
    for (const auto& c : std::vector<Case>{
             {{id, "t", "u", "i", D::Accept}, std::nullopt},
             {{id, "x", "x", "x", D::Cancel}, "approval resolution threadId does not match the pending request"},
             {{id, "t", "x", "x", D::Accept}, "approval resolution turnId does not match the pending request"},
             {{id, "t", "u", "i ", D::Accept}, "approval resolution itemId does not match the pending request"},
             {{id, "t", "u", "i", D::Decline}, "approval decision 'decline' is not available for this request"}}) {
        // Turns success into an empty optional, so that good and bad cases go through the same
        // comparison.
        auto checked = validate_approval_resolution(command, c.resolution);
        EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()), c.error);
    }
}

// These answers are built from the raw message, without parsing the request, so a message too
// broken to show to anyone still gets a decline and the server is not left waiting.
TEST(FailClosedApprovalResponse, DeclinesAnyApprovalRequestWithAnId) {
    using responses::fail_closed_approval_response;
    // The id 3.5 is neither text nor an integer, yet it is returned unchanged so that the server
    // can match the answer.
    EXPECT_EQ(fail_closed_approval_response({{"id", 3.5}, {"method", kFileChange}}),
              (json{{"id", 3.5}, {"result", {{"decision", "decline"}}}}));
    // The params are not even an object here; the method and the id are enough to decline.
    EXPECT_EQ(fail_closed_approval_response({{"id", "x"}, {"method", kCommand}, {"params", "broken"}}),
              (json{{"id", "x"}, {"result", {{"decision", "decline"}}}}));
    EXPECT_EQ(fail_closed_approval_response({{"id", 1}, {"method", kPermissions}}),
              (json{{"id", 1}, {"result", {{"permissions", json::object()}, {"scope", "turn"}}}}));
    // No answer is made for a method that is not an approval request, or for a message without an
    // id, which has nothing to reply to.
    EXPECT_EQ(fail_closed_approval_response({{"id", 1}, {"method", "item/tool/call"}}), std::nullopt);
    EXPECT_EQ(fail_closed_approval_response({{"method", kCommand}}), std::nullopt);
}

TEST(AutomaticAcceptance, SessionThenTurnNeverBroad) {
    using resolution::automatic_acceptance_resolution;
    auto request = parse(kCommand, {{"availableDecisions", {"accept", "acceptForSession", "decline"}}});
    // Both accept decisions are offered and the one for the session is chosen. The other members
    // are copied from the request, so the resolution fits the pending entry.
    EXPECT_EQ(automatic_acceptance_resolution(request),
              (CodexAppServerApprovalResolution{ChatApprovalRequestId::integer(7), "t", "u", "i", D::AcceptForSession}));
    // Accept stands behind decline here and is still chosen: the preference decides, not the
    // position in the list.
    request.available_decisions = {D::Decline, D::Accept};
    EXPECT_EQ(automatic_acceptance_resolution(request)->decision, D::Accept);
    // A lasting rule nobody approved is never installed automatically.
    request.available_decisions = {D::AcceptBroadly, D::Decline, D::Cancel};
    EXPECT_EQ(automatic_acceptance_resolution(request), std::nullopt);
    request.available_decisions = {};
    // An empty list gives no resolution either, so callers must handle the empty result and must
    // not assume that there is a decision.
    EXPECT_EQ(automatic_acceptance_resolution(request), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::app_server::approvals::protocol

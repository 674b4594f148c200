// Approval requests read into the shared model, and the first failing
// field's text.
#include "agents/codex/app_server/approvals/protocol/parsing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

namespace tovalo::agents::codex::app_server::approvals::protocol::parsing {
namespace {

using json = nlohmann::json;
using chat::approvals::models::ChatApprovalBroadAccess;
using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalRequestId;
using chat::presentation::ChatTimelineApprovalKind;
using D = ChatApprovalDecision;

// The parser compares these names exactly. The same text with a capital "Item" counts as another
// message, as the first test shows.
constexpr const char* kCommand = "item/commandExecution/requestApproval";
constexpr const char* kFileChange = "item/fileChange/requestApproval";
constexpr const char* kPermissions = "item/permissions/requestApproval";

// Holds the members a request needs whatever its kind. It is enough by itself for a command or
// file change request, while a permissions request also needs "permissions" and "cwd".
json scoped() { return json{{"threadId", "t"}, {"turnId", "u"}, {"itemId", "i"}, {"startedAtMs", 1000}}; }

// The id defaults to 7, which a later test reads back as an integer id. Passing nullptr writes a
// JSON null, which is not the same as having no id, so a test that needs the member gone has to
// erase it.
json request(const char* method, json params, json id = 7) {
    return json{{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
}

json with(json params, json extra) {
    // Members of extra replace those of the same name and new ones are added, at the top level
    // only. With {"threadId", " "} the "t" from scoped() is gone and the other three members stay.
    params.update(extra);
    return params;
}

// Both a good request and a message that is no approval request give "<no error>". A case that
// fails to fail therefore shows up as a plain text mismatch.
std::string error_of(const json& message) {
    auto parsed = parse_approval_request(message);
    const auto* malformed = std::get_if<MalformedApprovalRequest>(&parsed);
    return malformed ? malformed->error : "<no error>";
}

// EXPECT_TRUE records the failure without ending the test. The default request returned then lets
// the caller's comparisons run on without reading a null pointer.
ChatApprovalRequest parsed_request(const ApprovalRequestParse& parsed) {
    const auto* request = std::get_if<ChatApprovalRequest>(&parsed);
    EXPECT_TRUE(request);
    return request ? *request : ChatApprovalRequest{};
}

// A message that is not an approval request has to be told apart from a malformed one. A different
// method, a response without a method, a method that is a number and a method in the wrong case
// all give NoApprovalRequest, even where "params" is missing.
TEST(ParseApprovalRequest, OtherMessagesAreNoApprovalRequest) {
    for (const json& message : {json{{"id", 1}, {"method", "item/tool/call"}, {"params", json::object()}},
                                json{{"id", 1}, {"result", json::object()}},
                                json{{"id", 1}, {"method", 5}},
                                json{{"id", 1}, {"method", "Item/commandExecution/requestApproval"}}}) {
        EXPECT_TRUE(std::holds_alternative<NoApprovalRequest>(parse_approval_request(message))) << message;
    }
}

// Each case breaks one thing, apart from the one with a blank threadId and an empty turnId. That
// one fixes the order of the checks, since only threadId is reported.
TEST(ParseApprovalRequest, FirstFailingFieldText) {
    struct Case {
        json message;
        const char* error;
    };
    // request() writes an id every time, so the case without one is made by erasing it afterwards.
    json no_id = request(kCommand, scoped());
    no_id.erase("id");
    // The id has to be an integer by JSON type and not just by value, so 3.0 fails like 1.5.
    // 18446744073709551615 is an integer but lies above the signed 64-bit maximum of
    // 9223372036854775807. A null id gets the other text because it is neither a string nor a
    // number. A threadId of one space fails as empty, so blanks do not count as content.
    const std::vector<Case> cases = {
        {no_id, "approval request is missing id"},
        {request(kCommand, scoped(), 3.0), "request id must be a signed 64-bit integer"},
        {request(kCommand, scoped(), 1.5), "request id must be a signed 64-bit integer"},
        {request(kCommand, scoped(), json(18446744073709551615ULL)), "request id must be a signed 64-bit integer"},
        {request(kCommand, scoped(), nullptr), "request id must be a string or integer"},
        {request(kCommand, json::array()), "approval request params must be an object"},
        {json{{"id", 1}, {"method", kCommand}}, "approval request params must be an object"},
        {request(kPermissions, with(scoped(), {{"cwd", "/w"}})), "approval request permissions must be an object"},
        {request(kPermissions, with(scoped(), {{"permissions", nullptr}, {"cwd", "/w"}})),
         "approval request permissions must be an object"},
        {request(kPermissions, with(scoped(), {{"permissions", json::object()}})),
         "approval request cwd must be a non-empty string"},
        {request(kPermissions, with(scoped(), {{"permissions", {{"network", 5}}}, {"cwd", "/w"}})),
         "approval request permissions is not a permission profile: invalid type: integer `5`, expected struct ChatApprovalNetworkPermissions"},
        {request(kCommand, with(scoped(), {{"additionalPermissions", "all"}})),
         "approval request additionalPermissions must be an object or null"},
        {request(kCommand, with(scoped(), {{"cwd", 5}})), "approval request cwd must be a string or null"},
        {request(kCommand, with(scoped(), {{"threadId", " "}, {"turnId", ""}})),
         "approval request threadId must be a non-empty string"},
        {request(kCommand, with(scoped(), {{"turnId", 1}})), "approval request turnId must be a non-empty string"},
        {request(kFileChange, with(scoped(), {{"itemId", nullptr}})), "approval request itemId must be a non-empty string"},
        {request(kCommand, with(scoped(), {{"startedAtMs", 1.5}})), "approval request startedAtMs must be an integer or null"},
        {request(kCommand, with(scoped(), {{"startedAtMs", "1"}})), "approval request startedAtMs must be an integer or null"},
        {request(kCommand, with(scoped(), {{"approvalId", 1}})), "approval request approvalId must be a string or null"},
        {request(kCommand, with(scoped(), {{"environmentId", true}})),
         "approval request environmentId must be a string or null"},
        {request(kCommand, with(scoped(), {{"reason", json::array()}})), "approval request reason must be a string or null"},
        {request(kCommand, with(scoped(), {{"command", 2}})), "approval request command must be a string or null"},
        {request(kCommand, with(scoped(), {{"networkApprovalContext", "x"}})),
         "approval request networkApprovalContext must be an object or null"},
        {request(kCommand, with(scoped(), {{"networkApprovalContext", {{"host", nullptr}}}})),
         "approval request networkApprovalContext.host must be a string"},
        {request(kCommand, with(scoped(), {{"networkApprovalContext", {{"host", "h"}, {"protocol", 1}}}})),
         "approval request networkApprovalContext.protocol must be a string"},
        {request(kCommand, with(scoped(), {{"grantRoot", 1}})), "approval request grantRoot must be a string or null"},
        {request(kCommand, with(scoped(), {{"availableDecisions", {"accept", "later"}}})),
         "approval request availableDecisions contains unknown decision 'later'"},
    };
    // EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed message shows
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.message), c.error) << c.message;
}

// Shows which strings are trimmed and which are kept as sent. The thread id loses its blanks,
// while the reason, cwd and network host keep theirs.
TEST(ParseApprovalRequest, FieldsOfACommandRequest) {
    const json params = with(scoped(), {{"threadId", "  t1 "},
                                        {"reason", "  "},
                                        {"approvalId", ""},
                                        {"environmentId", "env"},
                                        {"command", "ls -la"},
                                        {"cwd", " /w "},
                                        {"grantRoot", "/g"},
                                        {"startedAtMs", -5},
                                        {"networkApprovalContext", {{"host", " h "}, {"protocol", "https"}}},
                                        {"proposedExecpolicyAmendment", {"git", "push"}},
                                        {"unknownMember", 1}});
    // A string id becomes a text id, so "req-1" needs no number in it.
    const auto parsed = parsed_request(parse_approval_request(request(kCommand, params, "req-1")));
    EXPECT_EQ(parsed.request_id, ChatApprovalRequestId::text("req-1"));
    EXPECT_EQ(parsed.kind, ChatTimelineApprovalKind::CommandExecution);
    EXPECT_EQ(parsed.thread_id, "t1");
    EXPECT_EQ(parsed.turn_id, "u");
    EXPECT_EQ(parsed.item_id, "i");
    // A blank reason and an empty approvalId stay present with their text. They are not turned
    // into a missing value.
    EXPECT_EQ(parsed.reason, "  ");
    EXPECT_EQ(parsed.approval_id, "");
    EXPECT_EQ(parsed.environment_id, "env");
    EXPECT_EQ(parsed.command, "ls -la");
    // A command request keeps the blanks around cwd. A permissions request trims them, as the last
    // test shows.
    EXPECT_EQ(parsed.cwd, " /w ");
    EXPECT_EQ(parsed.grant_root, "/g");
    // A negative start time is taken as it is. The current time steps in only when the member is
    // null or missing.
    EXPECT_EQ(parsed.started_at_ms, -5);
    EXPECT_EQ(parsed.network_host, " h ");
    EXPECT_EQ(parsed.network_protocol, "https");
    EXPECT_EQ(parsed.permissions, std::nullopt);
    // No availableDecisions were sent, so this list comes from the parser. The comparison covers
    // the order as well as the members, and of the three kinds tested only the command request
    // offers AcceptBroadly.
    EXPECT_EQ(parsed.available_decisions,
              (std::vector<D>{D::Accept, D::AcceptForSession, D::AcceptBroadly, D::Decline, D::Cancel}));
    // The proposed amendment turns into a command prefix with its words kept separate, here "git"
    // and "push".
    EXPECT_EQ(parsed.broad_access_rule,
              (ChatApprovalBroadAccess{ChatApprovalBroadAccess::CommandPrefix{{"git", "push"}}}));
    // The raw params are kept next to the parsed fields, with the unknown member and the untrimmed
    // thread id still in them.
    EXPECT_EQ(parsed.params, params);
}

TEST(ParseApprovalRequest, OptionalMembersAndDefaults) {
    // Without "cwd" a command request parses; a context holding only "port" gives neither host nor protocol.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // A null start time or null additionalPermissions is accepted like a missing member and gives
    // no error.
    json params = with(scoped(), {{"startedAtMs", nullptr}, {"networkApprovalContext", {{"port", 443}}},
                                  {"additionalPermissions", nullptr}});
    const auto parsed = parsed_request(parse_approval_request(request(kCommand, params)));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(parsed.request_id, ChatApprovalRequestId::integer(7));
    EXPECT_EQ(parsed.cwd, std::nullopt);
    EXPECT_EQ(parsed.network_host, std::nullopt);
    EXPECT_EQ(parsed.network_protocol, std::nullopt);
    // The default start time is read from the system clock during the parse, so it must fall
    // between the two readings taken around it.
    EXPECT_GE(parsed.started_at_ms, before);
    EXPECT_LE(parsed.started_at_ms, after);
    EXPECT_EQ(parsed.broad_access_rule, std::nullopt);

    // A missing start time takes the same default as a null one. Only the lower bound is checked
    // here, because the upper reading was taken before this parse.
    json missing_time = scoped();
    missing_time.erase("startedAtMs");
    EXPECT_GE(parsed_request(parse_approval_request(request(kFileChange, missing_time))).started_at_ms, before);
}

TEST(ParseApprovalRequest, PermissionsAndFileChangeRequests) {
    const json profile = {{"network", {{"enabled", true}}}};
    const auto permissions = parsed_request(
        parse_approval_request(request(kPermissions, with(scoped(), {{"permissions", profile}, {"cwd", " /w "}}))));
    EXPECT_EQ(permissions.kind, ChatTimelineApprovalKind::Permissions);
    // This cwd is required and trimmed, so " /w " comes out as "/w".
    EXPECT_EQ(permissions.cwd, "/w");
    // ASSERT_TRUE ends the test here if the profile is absent, before the next line reads through
    // the optional.
    ASSERT_TRUE(permissions.permissions);
    EXPECT_EQ(permissions.permissions->network->enabled, true);
    EXPECT_EQ(permissions.available_decisions, (std::vector<D>{D::Accept, D::AcceptForSession, D::Decline}));

    // Only command requests carry a broad rule, whatever they propose.
    const auto file_change = parsed_request(parse_approval_request(request(
        kFileChange, with(scoped(), {{"additionalPermissions", profile}, {"proposedExecpolicyAmendment", {"rm"}}}))));
    // A file change request fills the same field from "additionalPermissions" that a permissions
    // request fills from "permissions".
    EXPECT_EQ(file_change.permissions->network->enabled, true);
    EXPECT_EQ(file_change.broad_access_rule, std::nullopt);
    EXPECT_EQ(file_change.available_decisions, (std::vector<D>{D::Accept, D::AcceptForSession, D::Decline, D::Cancel}));
}

} // namespace
} // namespace tovalo::agents::codex::app_server::approvals::protocol::parsing

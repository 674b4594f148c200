/*
 * Checks how approval_timeline_block turns a permission request, a status and a project root into
 * a timeline activity block, and how that block reads once it is serialised to JSON. Tests start
 * from the fully filled value that request() returns, change the fields they are about, then look
 * at the block's members directly or at the JSON from row_json. The status picks the title and the
 * approval status, while the id comes from the request alone, so a decision can take the place of
 * the pending row.
 */
#include "chat/presentation/timeline/approvals/approval_rows.hpp"

#include "chat/presentation/content/files/path_resolver/display_path.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::chat::presentation::timeline::approvals {
namespace {

using chat::approvals::models::ChatApprovalBroadAccess;
using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalRequest;
using chat::approvals::models::ChatApprovalRequestId;
using models::timeline_blocks::ChatTimelineBlock;
using nlohmann::json;

const std::optional<std::string> kProject = "/work/project";

// Builds a new value on each call, so a test may change its copy freely. cwd and grant_root stay
// unset, which is why the first test expects neither key in the JSON.
ChatApprovalRequest request() {
    ChatApprovalRequest r;
    r.request_id = ChatApprovalRequestId::integer(7);
    r.kind = ChatTimelineApprovalKind::CommandExecution;
    r.thread_id = "th";
    r.turn_id = "tu";
    r.item_id = "it";
    r.started_at_ms = 1'700'000'000'000;
    r.command = "git push";
    // The reason comes back as the activity's subtitle and the network host as display.signal, so
    // clearing them must remove those keys too.
    r.reason = "needs network";
    r.network_host = "example.com";
    r.available_decisions = {ChatApprovalDecision::Accept, ChatApprovalDecision::AcceptForSession,
                             ChatApprovalDecision::Decline};
    r.broad_access_rule = ChatApprovalBroadAccess{ChatApprovalBroadAccess::CommandPrefix{{"git", "push"}}};
    return r;
}

// Wraps the block in the variant type first, because the serialiser works on ChatTimelineBlock;
// the "type" key checked below tells which alternative it held.
json row_json(models::timeline_blocks::ChatTimelineActivityBlock block) {
    return models::timeline_blocks::to_json_value(ChatTimelineBlock{std::move(block)});
}

TEST(ApprovalRows, PendingAndDecidedRowsShareTheirId) {
    const auto pending = approval_timeline_block("run-1", request(), ChatTimelineApprovalStatus::Pending, kProject);
    const auto declined = approval_timeline_block("run-1", request(), ChatTimelineApprovalStatus::Declined, kProject);
    const auto expired = approval_timeline_block("", request(), ChatTimelineApprovalStatus::Expired, kProject);
    // The id must equal the request's own block_id(), so neither the run id nor the status may
    // enter it.
    EXPECT_EQ(pending.id, request().block_id());
    EXPECT_EQ(declined.id, pending.id);
    EXPECT_TRUE(pending.source_order.is_live());
    // Equal ids do not mean equal positions: the three blocks are built in this order and must
    // also sort in it.
    EXPECT_GT(declined.source_order, pending.source_order);
    EXPECT_GT(expired.source_order, declined.source_order);

    const json row = row_json(pending);
    EXPECT_EQ(row["type"], "activity");
    EXPECT_EQ(row["origin"], "live");
    EXPECT_EQ(row["runId"], "run-1");
    EXPECT_EQ(row["timestamp"], 1'700'000'000'000);
    EXPECT_FALSE(row.contains("durationMs"));
    // The double braces make nlohmann build an object, {"turnId":"tu"}. The parentheses are needed
    // because the macro would otherwise split its arguments at the comma inside the braces.
    EXPECT_EQ(row["turnMetadata"], (json{{"turnId", "tu"}}));
    EXPECT_EQ(row["activity"]["title"], "Permission required");
    EXPECT_EQ(row["activity"]["kind"], "event");
    EXPECT_EQ(row["activity"]["subtitle"], "needs network");
    EXPECT_EQ(row["activity"]["display"]["signal"], "example.com");
    EXPECT_EQ(row["activity"]["display"]["summaryStyle"], "plaintext");
    EXPECT_EQ(row["activity"]["display"]["mode"], "default");
    // Unset members must be left out, not written as null. contains() shows that difference, and
    // it is also valid on a const json, where operator[] needs the key to exist.
    for (const char* absent : {"status", "detail", "body", "action", "toolCallId", "shellCommand"}) {
        EXPECT_FALSE(row["activity"].contains(absent)) << absent;
    }
    const json& approval = row["approval"];
    EXPECT_EQ(approval["requestId"], json(7));
    EXPECT_EQ(approval["status"], "pending");
    EXPECT_EQ(approval["kind"], "command-execution");
    EXPECT_EQ(approval["command"], "git push");
    EXPECT_EQ(approval["broadAccessRule"], "Command prefix [\"git\",\"push\"]");
    // A list of plain strings becomes a JSON array, so this also fixes the order of the decisions
    // to the one in the request.
    EXPECT_EQ(approval["availableDecisions"], (json{"accept", "acceptForSession", "decline"}));
    EXPECT_FALSE(approval.contains("cwd"));
    EXPECT_FALSE(approval.contains("grantRoot"));

    EXPECT_EQ(row_json(declined)["activity"]["title"], "Permission decision");
    EXPECT_EQ(row_json(declined)["approval"]["status"], "declined");
    EXPECT_EQ(row_json(expired)["activity"]["title"], "Permission decision");
    // An empty run id is still written as an empty string; the key does not disappear.
    EXPECT_EQ(row_json(expired)["runId"], "");
}

TEST(ApprovalRows, RequestIdsKeepTheirJsonType) {
    const std::pair<ChatApprovalRequestId, json> cases[] = {
        {ChatApprovalRequestId::integer(7), json(7)},
        {ChatApprovalRequestId::text("7"), json("7")},
        {ChatApprovalRequestId::integer(-3), json(-3)},
    };
    for (const auto& [id, expected] : cases) {
        auto r = request();
        r.request_id = id;
        const json value = row_json(approval_timeline_block("r", r, ChatTimelineApprovalStatus::Pending, kProject));
        EXPECT_EQ(value["approval"]["requestId"], expected);
        // nlohmann treats numbers of different storage types as equal, for example signed 7 and
        // 7.0, so the value check alone would miss a change of number type.
        EXPECT_EQ(value["approval"]["requestId"].type(), expected.type());
    }
}

TEST(ApprovalRows, PathsAreShownFromTheProjectOrTheHome) {
    const auto& home = content::files::path_resolver::home_directory();
    struct Case {
        std::optional<std::string> cwd;
        std::optional<std::string> grant_root;
        std::optional<std::string> shown_cwd;
        std::optional<std::string> shown_grant_root;
    };
    // A cwd equal to the project root is hidden, while a grant root equal to it is shown as ".".
    // Paths below the root lose the prefix, so /work/project/src/lib becomes src/lib, and
    // /opt/other stays absolute.
    std::vector<Case> cases{
        {"/work/project", "/work/project", std::nullopt, "."},
        {"/work/project/src", "/work/project/src/lib", "src", "src/lib"},
        {"/opt/other", std::nullopt, "/opt/other", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // The home directory depends on the machine. The case is added only when a home is known and
    // it neither is nor contains the project, so that the project rule and the "~" rule do not
    // compete.
    if (home && *home != "/work/project" && !kProject->starts_with(*home + "/")) {
        cases.push_back({*home + "/elsewhere", *home, "~/elsewhere", "~"});
    }
    for (const auto& c : cases) {
        auto r = request();
        r.cwd = c.cwd;
        r.grant_root = c.grant_root;
        const auto block = approval_timeline_block("r", r, ChatTimelineApprovalStatus::Accepted, kProject);
        EXPECT_EQ(block.approval->cwd, c.shown_cwd) << c.cwd.value_or("-");
        EXPECT_EQ(block.approval->grant_root, c.shown_grant_root) << c.grant_root.value_or("-");
    }
}

TEST(ApprovalRows, OptionalMembersAndNetworkRules) {
    auto r = request();
    r.reason.reset();
    r.network_host.reset();
    r.command.reset();
    r.available_decisions.clear();
    // The quote inside the host must come out escaped, since the rule text shows the host as a
    // quoted string: ex"ample.com is printed as "ex\"ample.com".
    r.broad_access_rule = ChatApprovalBroadAccess{ChatApprovalBroadAccess::NetworkHost{"ex\"ample.com"}};
    const json row = row_json(approval_timeline_block("r", r, ChatTimelineApprovalStatus::Pending, kProject));
    EXPECT_EQ(row["approval"]["broadAccessRule"], "Network host \"ex\\\"ample.com\"");
    // An empty decision list drops the key and does not give an empty array.
    EXPECT_FALSE(row["approval"].contains("availableDecisions"));
    EXPECT_FALSE(row["approval"].contains("command"));
    EXPECT_FALSE(row["approval"].contains("reason"));
    EXPECT_FALSE(row["activity"].contains("subtitle"));
    EXPECT_FALSE(row["activity"]["display"].contains("signal"));

    r.broad_access_rule.reset();
    EXPECT_FALSE(approval_timeline_block("r", r, ChatTimelineApprovalStatus::Pending, kProject).approval->broad_access_rule);
}

} // namespace
} // namespace tovalo::chat::presentation::timeline::approvals

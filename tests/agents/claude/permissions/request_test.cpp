// The approval request built for a Claude host "permission" event.
#include "agents/claude/permissions/request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::permissions {
namespace {

using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalRequestId;
using nlohmann::json;

// Repeats a whole string because std::string(n, c) repeats a single char, and a character such as
// é takes two bytes in UTF-8.
std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The ids are fixed, and the request test below expects exactly "perm-1" and "tool-1". Cases that
// need a missing or wrong id build their JSON themselves.
json permission(const std::string& tool, json input) {
    return json{{"event", "permission"}, {"requestId", "perm-1"}, {"toolUseId", "tool-1"}, {"tool", tool},
                {"input", std::move(input)}};
}

// The text is the first usable one: a description, the plan of ExitPlanMode, a path or a URL, and
// at last the input as indented JSON. Blank texts are passed over, so a file_path of " " gives way
// to notebook_path. A description that is used keeps its outer spaces.
TEST(ClaudePermissionReason, TheToolsOwnText) {
    struct Case {
        const char* name;
        json event;
        std::string expected;
    } cases[] = {
        {"bash with description", permission("Bash", {{"command", "ls"}, {"description", " List files "}}),
         " List files "},
        {"bash with blank description", permission("Bash", {{"command", "ls"}, {"description", "  "}}),
         "Claude wants to run this command."},
        {"edit", permission("Edit", {{"file_path", "/a"}}), "Edit\n{\n  \"file_path\": \"/a\"\n}"},
        {"plan", permission("ExitPlanMode", {{"plan", "1. do"}}), "Claude wants to carry out this plan:\n\n1. do"},
        {"blank plan", permission("ExitPlanMode", {{"plan", "\n"}}), "Claude wants to start carrying out its plan."},
        {"other with description", permission("WebFetch", {{"description", "Fetch it"}, {"url", "https://x"}}),
         "Fetch it"},
        {"other with a path", permission("Read", {{"file_path", " "}, {"notebook_path", "/n.ipynb"}}),
         "Read: /n.ipynb"},
        {"other with a url", permission("WebFetch", {{"url", "https://x"}}), "WebFetch: https://x"},
        {"other with nothing", permission("Glob", {{"pattern", "*"}}), "Glob\n{\n  \"pattern\": \"*\"\n}"},
        {"no tool name", json{{"requestId", "p"}, {"toolUseId", "t"}, {"input", json::object()}}, "Claude tool\n{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lead adds no line about the requester, so the tool's own text is compared alone.
        EXPECT_EQ(permission_reason(c.event, PermissionRequester::lead()), c.expected);
    }
}

// A name is cleaned before use: white space collapses and punctuation at its end goes, so "Fix
// it!!" gives "Fix it" and the sentence adds its own full stop. If nothing is left, the unnamed
// wording is used.
TEST(ClaudePermissionReason, TheLineThatNamesTheSubagent) {
    const auto event = permission("Bash", {{"command", "ls"}});
    const std::string text = "Claude wants to run this command.";
    // Forty characters is the longest name kept whole; at 45 the first forty stay and an ellipsis
    // takes the place of the full stop. With 39 letters and a space the cut falls after the space,
    // which is dropped too. Forty-five é are 90 bytes but are still cut after forty characters.
    const std::string forty(40, 'x');
    struct Case {
        const char* name;
        PermissionRequester requester;
        std::string expected;
    } cases[] = {
        {"unnamed", PermissionRequester::unnamed_subagent(), "Requested by a subagent.\n\n" + text},
        {"named", PermissionRequester::named("Explore the tree"), "Requested by Explore the tree.\n\n" + text},
        {"two exclamation marks", PermissionRequester::named("Fix it!!"), "Requested by Fix it.\n\n" + text},
        {"white space collapsed", PermissionRequester::named("  Fix \n\t the   bug  "),
         "Requested by Fix the bug.\n\n" + text},
        {"only punctuation", PermissionRequester::named(" ?\u2026. "), "Requested by a subagent.\n\n" + text},
        {"exactly forty", PermissionRequester::named(forty), "Requested by " + forty + ".\n\n" + text},
        {"forty-five cut at forty", PermissionRequester::named(forty + "yyyyy"),
         "Requested by " + forty + "\u2026\n\n" + text},
        {"cut before a space", PermissionRequester::named(std::string(39, 'a') + " bcdef"),
         "Requested by " + std::string(39, 'a') + "\u2026\n\n" + text},
        {"counted in characters, not bytes", PermissionRequester::named(repeated("\u00e9", 45)),
         "Requested by " + repeated("\u00e9", 40) + "\u2026\n\n" + text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(permission_reason(event, c.requester), c.expected);
    }
}

TEST(ClaudePermissionRequest, TheApprovalRequestOfAnEvent) {
    // The run id and the native id are neighbouring text arguments, so swapping them would go
    // unnoticed by the compiler. Their different values here tie the run to turn_id and the native
    // id to thread_id.
    auto request = permission_request(permission("Bash", {{"command", "rm -r x"}, {"description", "Remove x"}}),
                                      PermissionRequester::lead(), "run-1", "native-1", std::string("/p"), 42);
    ASSERT_TRUE(request) << request.error().to_string();
    EXPECT_EQ(request->request_id, ChatApprovalRequestId::text("perm-1"));
    EXPECT_EQ(request->thread_id, "native-1");
    EXPECT_EQ(request->turn_id, "run-1");
    EXPECT_EQ(request->item_id, "tool-1");
    EXPECT_EQ(request->kind, chat::presentation::ChatTimelineApprovalKind::CommandExecution);
    EXPECT_EQ(request->reason, "Remove x");
    EXPECT_EQ(request->command, "rm -r x");
    EXPECT_EQ(request->cwd, "/p");
    EXPECT_EQ(request->params, (json{{"command", "rm -r x"}, {"description", "Remove x"}}));
    EXPECT_EQ(request->available_decisions,
              (std::vector<ChatApprovalDecision>{ChatApprovalDecision::Accept, ChatApprovalDecision::Decline}));
    EXPECT_EQ(request->started_at_ms, 42);

    // The number 3 is not taken as a command and is not an error either: the command is just
    // absent. A tool other than Bash gives the kind Permissions.
    auto write = permission_request(permission("Write", {{"command", 3}}), PermissionRequester::lead(), "run-1",
                                    "native-1", std::nullopt, 0);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->kind, chat::presentation::ChatTimelineApprovalKind::Permissions);
    EXPECT_EQ(write->command, std::nullopt);
    EXPECT_EQ(write->cwd, std::nullopt);

    // A missing input becomes null params, which stays distinct from an empty object.
    auto no_input = json{{"requestId", "p"}, {"toolUseId", "t"}, {"tool", "Read"}};
    auto bare = permission_request(no_input, PermissionRequester::lead(), "r", "n", std::nullopt, 0);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->params.is_null());
}

// Both ids must be text. A number or a null is refused with the same message as a missing id and
// is not converted.
TEST(ClaudePermissionRequest, AnEventWithoutTextIdsFails) {
    struct Case {
        const char* name;
        json event;
        const char* message;
    } cases[] = {
        {"no request id", json{{"toolUseId", "t"}}, "Claude permission has no request ID."},
        {"numeric request id", json{{"requestId", 7}, {"toolUseId", "t"}}, "Claude permission has no request ID."},
        {"no tool id", json{{"requestId", "p"}}, "Claude permission has no tool ID."},
        {"null tool id", json{{"requestId", "p"}, {"toolUseId", nullptr}}, "Claude permission has no tool ID."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = permission_request(c.event, PermissionRequester::lead(), "r", "n", std::nullopt, 0);
        // This has to stop the test on success, because the lines after it read the error.
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error().code(), "EXTERNAL_SERVICE_ERROR");
        // detail() is the bare message, without the "External service error: " that to_string()
        // puts in front.
        EXPECT_EQ(request.error().detail(), c.message);
    }
}

} // namespace
} // namespace tovalo::agents::claude::permissions

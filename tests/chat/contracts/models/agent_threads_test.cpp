/*
 * Pins the exact JSON that agent-thread, workflow and conversation records are written as,
 * comparing whole strings so that a renamed, reordered or wrongly omitted key fails. Most checks
 * use to_json_text, which keeps a fixed key order; two build a JSON value with to_json_value and
 * dump it, where keys come out sorted. The thread and workflow tests check a sparse record first,
 * then fill it in and check it again, so a statement depends on the assignments above it. No state
 * passes between tests.
 */
#include "chat/contracts/models/agent_threads.hpp"
#include "chat/contracts/models/conversations.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::contracts::models {
namespace {

TEST(AgentThreadRecords, OptionalMembersAreLeftOut) {
    // The depth is not assigned here, yet the text must hold "depth":1, so the default of a fresh
    // record is pinned together with the missing optional keys.
    AgentThread least;
    least.thread_id = "t";
    least.parent_thread_id = "lead";
    least.title = "Explore";
    least.status = AgentThreadStatus::Interrupted;
    least.last_activity = 9;
    EXPECT_EQ(to_json_text(least),
              R"({"threadId":"t","parentThreadId":"lead","depth":1,"title":"Explore","status":"interrupted","lastActivity":9})");

    AgentThread all = least;
    all.depth = 2;
    all.task = "a";
    all.agent_nickname = "b";
    all.agent_role = "c";
    all.agent_path = "d";
    all.model = "e";
    all.reasoning = "f";
    all.branch = "g";
    all.cwd = "h";
    all.workflow_id = "w";
    all.phase = "p";
    all.usage = AgentThreadUsage{12, 3};
    all.attention = AgentThreadAttention::Input;
    // False here and -1 below must still be written: a key is dropped because its member is
    // absent, not because its value is false or below zero.
    all.can_steer = false;
    all.started_at = -1;
    // The key order is the writer's own, not the order of assignment above: usage comes before
    // status, and lastActivity closes the record.
    EXPECT_EQ(to_json_text(all),
              R"({"threadId":"t","parentThreadId":"lead","depth":2,"title":"Explore","task":"a","agentNickname":"b",)"
              R"("agentRole":"c","agentPath":"d","model":"e","reasoning":"f","branch":"g","cwd":"h","workflowId":"w",)"
              R"("phase":"p","usage":{"tokens":12,"toolCalls":3},"status":"interrupted","attention":"input",)"
              R"("canSteer":false,"startedAt":-1,"lastActivity":9})");
    // The two usage counters are optional separately, so a missing token count leaves toolCalls
    // alone in the object.
    EXPECT_EQ(to_json_text(AgentThreadUsage{std::nullopt, 3}), R"({"toolCalls":3})");
}

TEST(AgentThreadRecords, EnumerationsAsPlainStrings) {
    // The expected texts include the JSON quotes, and names of two words get a hyphen, as in
    // PendingInit to "pending-init".
    const std::pair<AgentThreadStatus, const char*> statuses[] = {
        {AgentThreadStatus::PendingInit, "\"pending-init\""}, {AgentThreadStatus::Running, "\"running\""},
        {AgentThreadStatus::Interrupted, "\"interrupted\""},   {AgentThreadStatus::Completed, "\"completed\""},
        {AgentThreadStatus::Errored, "\"errored\""},           {AgentThreadStatus::Shutdown, "\"shutdown\""},
        {AgentThreadStatus::NotFound, "\"not-found\""}};
    for (const auto& [status, text] : statuses) EXPECT_EQ(to_json_text(status), text);
    EXPECT_EQ(to_json_text(AgentThreadAttention::Approval), "\"approval\"");
}

TEST(AgentThreadRecords, WorkflowsAndTheListResult) {
    // Members are filled by position, so reordering them in the record changes what this line
    // means. The empty phase list is left out of the text just like the absent summary and times.
    AgentWorkflow workflow{"run-1", "Review", std::nullopt, {}, AgentThreadStatus::Running, std::nullopt, std::nullopt};
    EXPECT_EQ(to_json_text(workflow), R"({"workflowId":"run-1","name":"Review","status":"running"})");
    workflow.summary = "s";
    workflow.phases = {"plan", "do"};
    workflow.started_at = 1;
    workflow.ended_at = 2;
    EXPECT_EQ(to_json_text(workflow), R"({"workflowId":"run-1","name":"Review","summary":"s","phases":["plan","do"],)"
                                      R"("status":"running","startedAt":1,"endedAt":2})");

    // The two empty lists differ: threads is written as [], while workflows is dropped until it
    // has an entry.
    AgentThreadListResult result{"s1", {}, {}};
    EXPECT_EQ(to_json_text(result), R"({"appSessionId":"s1","threads":[]})");
    result.workflows = {workflow};
    // The workflow text was pinned above, so splicing it in here tests only the list wrapping
    // around it.
    EXPECT_EQ(to_json_text(std::vector<AgentThreadListResult>{result}),
              std::string("[") + R"({"appSessionId":"s1","threads":[],"workflows":[)" + to_json_text(workflow) + "]}]");
    // Sorting reaches the nested object too: endedAt now leads the workflow, where the direct text
    // starts with workflowId.
    EXPECT_EQ(platform::json::dump(to_json_value(result)),
              R"({"appSessionId":"s1","threads":[],"workflows":[{"endedAt":2,"name":"Review","phases":["plan","do"],)"
              R"("startedAt":1,"status":"running","summary":"s","workflowId":"run-1"}]})");
}

TEST(ConversationRecords, TheirNullableKeysAreAlwaysWritten) {
    // Unlike the optional thread keys, an absent value here becomes null and keeps its key.
    EXPECT_EQ(to_json_text(ChatResolveResult{}), R"({"nativeSessionId":null})");
    EXPECT_EQ(to_json_text(ChatResolveResult{"n-1"}), R"({"nativeSessionId":"n-1"})");
    EXPECT_EQ(to_json_text(ExistingConversationList{}), R"({"sessions":[],"nextCursor":null})");
    ExistingConversation one;
    one.conversation_id = "c";
    one.project_directory = "/p";
    one.created_at = 1;
    one.updated_at = 2;
    // The agent was never assigned, so "claude" is the record's default. The cursor is text, hence
    // "40" in quotes.
    EXPECT_EQ(to_json_text(ExistingConversationList{{one}, "40"}),
              R"({"sessions":[{"agent":"claude","conversationId":"c","projectDirectory":"/p","createdAt":1,"updatedAt":2}],)"
              R"("nextCursor":"40"})");
    EXPECT_EQ(platform::json::dump(to_json_value(ExistingConversationList{})), R"({"nextCursor":null,"sessions":[]})");
}

} // namespace
} // namespace tovalo::chat::contracts::models

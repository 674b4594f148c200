// The conversion of protocol thread objects into agent threads, the sub-agent
// tool names, the execution metadata cache and the linking of inter-agent
// messages: the parts that need no app-server.
#include "agents/codex/child_threads/execution_metadata.hpp"
#include "agents/codex/child_threads/message_links.hpp"
#include "agents/codex/child_threads/protocol.hpp"
#include "agents/codex/child_threads/subagent_tools.hpp"
#include "agents/codex/child_threads/message_entries.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tovalo::agents::codex::child_threads {
namespace {

using chat::contracts::ChatInterAgentLink;
using chat::contracts::ChatMessagePeer;
using chat::contracts::ChatTimelineActivity;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::ChatTimelineInterAgentMessage;
using chat::contracts::models::AgentThread;
using chat::contracts::models::AgentThreadAttention;
using chat::contracts::models::AgentThreadStatus;
using nlohmann::json;
using testing_support::agent_peer;
using testing_support::link_of;
using testing_support::message_entry;

// Exercises conversions and lookups on hand-built JSON and threads, with no app-server behind
// them. The conversion tests lay the fields under test over a minimal valid thread object and
// compare the resulting AgentThread, either whole as JSON text or by single fields. Further groups
// cover the tool names, the execution metadata cache and the linking of message entries. The cache
// outlives a single test, so its tests use ids of their own and allow for entries stored earlier.
json protocol_thread(json extra = json::object()) {
    json thread = {{"id", "t1"}, {"parentThreadId", "root"}};
    // Replaces whole top-level keys and does not merge nested objects, so an extra "id" would
    // override the default one.
    thread.update(extra);
    return thread;
}

// For input that must convert. If it does not, the failure is recorded and a default thread
// returned, so the caller never reads an empty optional.
AgentThread converted(json extra = json::object()) {
    auto thread = protocol_agent_thread(protocol_thread(std::move(extra)));
    EXPECT_TRUE(thread.has_value());
    return thread.value_or(AgentThread{});
}

// Comparing the JSON text checks the values, the order of the keys and the absence of unset fields
// in one step.
TEST(CodexProtocolAgentThread, EveryFieldIsReadInItsOrderAndAbsentOnesAreLeftOut) {
    // Several fields change on the way: name becomes title, preview becomes task, the
    // waitingOnUserInput flag becomes attention "input", and createdAt 10 in seconds becomes
    // startedAt 10000 in milliseconds.
    const json full = {
        {"id", "t1"},
        {"parentThreadId", "root"},
        {"name", "Reviewer"},
        {"preview", "Review the diff"},
        {"agentNickname", "Rex"},
        {"agentRole", "code reviewer"},
        {"source", {{"subAgent", {{"thread_spawn", {{"depth", 3}, {"agent_path", "lead/rex"}}}}}}},
        {"model", "gpt-5"},
        {"reasoningEffort", "high"},
        {"gitInfo", {{"branch", "main"}}},
        {"cwd", "/p"},
        {"status", {{"type", "active"}, {"activeFlags", json::array({"waitingOnUserInput"})}}},
        {"canAcceptDirectInput", true},
        {"createdAt", 10},
        {"updatedAt", 20},
    };
    auto thread = protocol_agent_thread(full);
    ASSERT_TRUE(thread);
    EXPECT_EQ(to_json_text(*thread),
              R"({"threadId":"t1","parentThreadId":"root","depth":3,"title":"Reviewer","task":"Review the diff",)"
              R"("agentNickname":"Rex","agentRole":"code reviewer","agentPath":"lead/rex","model":"gpt-5",)"
              R"("reasoning":"high","branch":"main","cwd":"/p","status":"running","attention":"input",)"
              R"("canSteer":true,"startedAt":10000,"lastActivity":20000})");

    // With just the two ids the defaults show: depth 1, status completed and lastActivity 0, while
    // startedAt is left out.
    auto bare = protocol_agent_thread(protocol_thread());
    ASSERT_TRUE(bare);
    // No name and no preview: the id is the title and there is no task.
    EXPECT_EQ(to_json_text(*bare),
              R"({"threadId":"t1","parentThreadId":"root","depth":1,"title":"t1","status":"completed","lastActivity":0})");
    // The middle step of the title's fallback, which goes from name to preview to id.
    EXPECT_EQ(converted({{"preview", "p"}}).title, "p");
    // Texts only where the protocol has strings; an object counts as its JSON text.
    EXPECT_EQ(converted({{"gitInfo", {{"branch", 5}}}, {"canAcceptDirectInput", "yes"}}).branch, std::nullopt);
    // A string is not read as a boolean: the field stays unset, which is different from false.
    EXPECT_EQ(converted({{"canAcceptDirectInput", "yes"}}).can_steer, std::nullopt);
    EXPECT_EQ(converted({{"model", {{"a", 1}}}}).model, R"({"a":1})");
}

// Both ids are required and must be strings. A numeric id is refused and not turned into text, and
// so is a value that is not an object.
TEST(CodexProtocolAgentThread, AThreadWithoutIdOrParentIsNoAgent) {
    EXPECT_FALSE(protocol_agent_thread(json{{"id", "t1"}}));
    EXPECT_FALSE(protocol_agent_thread(json{{"parentThreadId", "root"}}));
    EXPECT_FALSE(protocol_agent_thread(json{{"id", 1}, {"parentThreadId", "root"}}));
    EXPECT_FALSE(protocol_agent_thread(json::array()));
}

// Objects and strings follow different rules. The type of an object must match exactly, so
// "Active" is unknown, while a plain string is trimmed and compared without regard to case, so "
// Pending_Init " is known. The vocabularies differ too: "active" counts only as an object's type.
TEST(CodexProtocolAgentThread, StatusesMapByTheTable) {
    struct Case {
        json status;
        std::optional<AgentThreadStatus> expected;
    };
    const std::vector<Case> cases = {
        {{{"type", "active"}}, AgentThreadStatus::Running},
        {{{"type", "idle"}}, AgentThreadStatus::Completed},
        {{{"type", "notLoaded"}}, AgentThreadStatus::Completed},
        {{{"type", "systemError"}}, AgentThreadStatus::Errored},
        {{{"type", "Active"}}, std::nullopt},
        {{{"type", " active"}}, std::nullopt},
        {{{"type", 1}}, std::nullopt},
        {json::object(), std::nullopt},
        {" Pending_Init ", AgentThreadStatus::PendingInit},
        {"pendinginit", AgentThreadStatus::PendingInit},
        {"RUNNING", AgentThreadStatus::Running},
        {"interrupted", AgentThreadStatus::Interrupted},
        {"complete", AgentThreadStatus::Completed},
        {"completed", AgentThreadStatus::Completed},
        {"error", AgentThreadStatus::Errored},
        {"errored", AgentThreadStatus::Errored},
        {"failed", AgentThreadStatus::Errored},
        {"shutdown", AgentThreadStatus::Shutdown},
        {"Not_Found", AgentThreadStatus::NotFound},
        {"notfound", AgentThreadStatus::NotFound},
        {"active", std::nullopt},
        {"", std::nullopt},
        {5, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status::agent_thread_status_from_protocol(c.status), c.expected) << c.status.dump();
        // Unrecognised or absent: completed.
        EXPECT_EQ(converted({{"status", c.status}}).status, c.expected.value_or(AgentThreadStatus::Completed))
            << c.status.dump();
    }
}

// Approval outranks input whatever the order of the flags. Entries that are unknown or not strings
// are passed over, and flags that are not an array count as none.
TEST(CodexProtocolAgentThread, AttentionComesFromTheFlagsOfAStatusObject) {
    struct Case {
        json status;
        std::optional<AgentThreadAttention> expected;
    };
    const json both = json::array({"waitingOnUserInput", "waitingOnApproval"});
    const std::vector<Case> cases = {
        {{{"type", "active"}, {"activeFlags", both}}, AgentThreadAttention::Approval},
        {{{"type", "active"}, {"activeFlags", json::array({"waitingOnApproval", "waitingOnUserInput"})}},
         AgentThreadAttention::Approval},
        {{{"type", "active"}, {"activeFlags", json::array({1, "waitingOnUserInput", "other"})}},
         AgentThreadAttention::Input},
        {{{"type", "active"}, {"activeFlags", json::array({"other"})}}, std::nullopt},
        {{{"type", "active"}, {"activeFlags", "waitingOnApproval"}}, std::nullopt},
        {"running", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(converted({{"status", c.status}}).attention, c.expected) << c.status.dump();
    // Attention is reported beside the status and does not replace it: a thread waiting for
    // approval is still running.
    const auto approval = converted({{"status", {{"type", "active"}, {"activeFlags", both}}}});
    EXPECT_EQ(approval.status, AgentThreadStatus::Running);
    // The same flags beside a string status are no status object's flags.
    EXPECT_EQ(converted({{"status", "running"}, {"activeFlags", both}}).attention, std::nullopt);
    EXPECT_EQ(converted({{"activeFlags", both}}).attention, std::nullopt);
}

// A depth of 0 is a real value and is kept; what cannot be used as a depth becomes 1.
TEST(CodexProtocolAgentThread, OnlyANonNegativeIntegerDepthCounts) {
    const auto depth_of = [](json depth) {
        return converted({{"source", {{"subAgent", {{"thread_spawn", {{"depth", depth}}}}}}}}).depth;
    };
    // Refused and not converted, since -1 as an unsigned number would become a huge depth.
    EXPECT_EQ(depth_of(-1), 1u);
    EXPECT_EQ(depth_of(2.5), 1u);
    EXPECT_EQ(depth_of("2"), 1u);
    EXPECT_EQ(depth_of(0), 0u);
    EXPECT_EQ(depth_of(4), 4u);
    EXPECT_EQ(converted().depth, 1u);
    // Here the source is a string, and in the next check subAgent is an array. The search for the
    // nested depth must end in the default and not throw.
    EXPECT_EQ(converted({{"source", "subAgent"}}).depth, 1u);
    EXPECT_EQ(converted({{"source", {{"subAgent", json::array({1})}}}}).depth, 1u);
}

// The role is the part after the last slash, trimmed, with "_" and "-" turned into spaces:
// "workers/code_reviewer-2" gives "code reviewer 2". If that part is empty or "root", there is no
// role.
TEST(CodexProtocolAgentThread, WithoutARoleTheAgentPathsLastPieceNamesIt) {
    const auto role_of = [](json path, json extra = json::object()) {
        // Set on top of the extras, so a case can pass an explicit agentRole along with the path.
        extra["source"] = {{"subAgent", {{"thread_spawn", {{"agent_path", path}}}}}};
        return converted(extra).agent_role;
    };
    EXPECT_EQ(role_of("workers/code_reviewer-2"), "code reviewer 2");
    EXPECT_EQ(role_of(" lead/ data-miner "), "data miner");
    EXPECT_EQ(role_of("solo"), "solo");
    EXPECT_EQ(role_of("lead/root"), std::nullopt);
    EXPECT_EQ(role_of("lead/"), std::nullopt);
    EXPECT_EQ(role_of(7), std::nullopt);
    // A role given by the protocol wins over one taken from the path.
    EXPECT_EQ(role_of("workers/x", {{"agentRole", "given"}}), "given");
    EXPECT_EQ(converted().agent_role, std::nullopt);
}

// Seconds are multiplied by 1000 into a signed 64-bit number, whose maximum is about 9.22e18. 5
// gives 5000, but 100000000000000000 would give 1e20 and is dropped instead of wrapping round.
TEST(CodexProtocolAgentThread, TimesAreSecondsAndAnOverflowIsNoTime) {
    struct Case {
        json seconds;
        std::optional<std::int64_t> millis;
    };
    // The fourth value is the largest unsigned 64-bit number, which does not fit the signed type
    // even before the multiplication. Fractions and strings are not taken as times at all.
    const std::vector<Case> cases = {
        {5, 5000},
        {-3, -3000},
        {json(static_cast<std::uint64_t>(100000000000000000ULL)), std::nullopt},
        {json(18446744073709551615ULL), std::nullopt},
        {1.5, std::nullopt},
        {"5", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto thread = converted({{"createdAt", c.seconds}, {"updatedAt", c.seconds}});
        EXPECT_EQ(thread.started_at, c.millis) << c.seconds.dump();
        // The same unusable time shows in two ways: started_at stays empty, while last_activity
        // falls back to 0.
        EXPECT_EQ(thread.last_activity, c.millis.value_or(0)) << c.seconds.dump();
    }
}

// There is no trimming, case folding or snake_case spelling here, in contrast to the status
// strings above.
TEST(CodexSubagentTools, OnlyTheSixToolNamesMapExactly) {
    using subagent_tools::LiveSubagentAction;
    using subagent_tools::live_subagent_action;
    EXPECT_EQ(live_subagent_action("spawnAgent"), LiveSubagentAction::SpawnAgent);
    EXPECT_EQ(live_subagent_action("sendInput"), LiveSubagentAction::SendInput);
    EXPECT_EQ(live_subagent_action("interruptAgent"), LiveSubagentAction::InterruptAgent);
    EXPECT_EQ(live_subagent_action("resumeAgent"), LiveSubagentAction::ResumeAgent);
    EXPECT_EQ(live_subagent_action("wait"), LiveSubagentAction::Wait);
    EXPECT_EQ(live_subagent_action("closeAgent"), LiveSubagentAction::CloseAgent);
    for (const char* other : {"SpawnAgent", "spawn_agent", " wait", "", "closeagent"}) {
        EXPECT_EQ(live_subagent_action(other), std::nullopt) << other;
    }
}

// Sets just the id and the last activity, the two values by which the cache tests tell threads
// apart.
AgentThread metadata_thread(std::string id, std::int64_t last_activity) {
    AgentThread thread;
    thread.thread_id = std::move(id);
    thread.last_activity = last_activity;
    return thread;
}

// The cache keeps one entry per thread id, stamped with the last activity. Storing for activity
// 101 replaces the entry for 100, so the older thread finds nothing afterwards.
TEST(CodexExecutionMetadataCache, AnEntryHoldsOnlyWhileTheLastActivityMatches) {
    using namespace execution_metadata;
    const auto thread = metadata_thread("cache-match", 100);
    // No other test uses this id, so the first lookup must miss although the cache is shared.
    EXPECT_EQ(cached_execution_metadata(thread), std::nullopt);
    store_execution_metadata(thread, "gpt", std::nullopt);
    EXPECT_EQ(cached_execution_metadata(thread), (ExecutionMetadata{"gpt", std::nullopt}));
    EXPECT_EQ(cached_execution_metadata(metadata_thread("cache-match", 101)), std::nullopt);
    store_execution_metadata(metadata_thread("cache-match", 101), "gpt-2", "low");
    EXPECT_EQ(cached_execution_metadata(metadata_thread("cache-match", 101)), (ExecutionMetadata{"gpt-2", "low"}));
    EXPECT_EQ(cached_execution_metadata(thread), std::nullopt);
}

// A full cache is emptied as a whole; entries are not evicted one by one. How many entries earlier
// tests left is not known, so the test counts how many of its own survived and tops up from there.
TEST(CodexExecutionMetadataCache, AStoreIntoAFullCacheEmptiesItFirst) {
    using namespace execution_metadata;
    // Whatever earlier tests stored is emptied by the first store past 511.
    for (std::size_t i = 0; i < kExecutionMetadataCacheCapacity; ++i) {
        store_execution_metadata(metadata_thread("full-" + std::to_string(i), 1), "m", "e");
    }
    // If one entry was there before, the cache is full after 511 stores, and the 512th empties it
    // and stays alone. Then cached is 1 and before_fill is 511. If the cache began empty, all 512
    // are found and before_fill is 0.
    int cached = 0;
    for (std::size_t i = 0; i < kExecutionMetadataCacheCapacity; ++i) {
        cached += cached_execution_metadata(metadata_thread("full-" + std::to_string(i), 1)).has_value();
    }
    // The last store always survives, so a zero here would mean that the counting itself cannot be
    // relied on.
    ASSERT_GT(cached, 0);
    const int before_fill = static_cast<int>(kExecutionMetadataCacheCapacity) - cached;
    // Top it up to exactly 512 entries of this test.
    for (int i = 0; i < before_fill; ++i) {
        store_execution_metadata(metadata_thread("top-" + std::to_string(i), 1), "m", "e");
    }
    // Even a store for an id already cached empties the full cache first.
    const auto last = metadata_thread("full-" + std::to_string(kExecutionMetadataCacheCapacity - 1), 1);
    // The last id of the first loop is the one that is sure to be cached, wherever the emptying
    // took place.
    ASSERT_TRUE(cached_execution_metadata(last));
    const auto topped = metadata_thread("top-0", 1);
    // If there was nothing to top up, top-0 was never stored and cannot be expected.
    if (before_fill > 0) ASSERT_TRUE(cached_execution_metadata(topped));
    store_execution_metadata(last, "new", std::nullopt);
    EXPECT_FALSE(cached_execution_metadata(topped));
    EXPECT_EQ(cached_execution_metadata(last), (ExecutionMetadata{"new", std::nullopt}));
    // Stops before the last id, which was stored again after the emptying and must still be found.
    for (std::size_t i = 0; i + 1 < kExecutionMetadataCacheCapacity; ++i) {
        EXPECT_FALSE(cached_execution_metadata(metadata_thread("full-" + std::to_string(i), 1))) << i;
    }
}

// A path of nullopt makes a thread without a path, which is not the same as one with an empty
// path.
AgentThread path_thread(std::string id, std::optional<std::string> path) {
    AgentThread thread;
    thread.thread_id = std::move(id);
    thread.agent_path = std::move(path);
    return thread;
}

// When exactly one thread has the path, the link is written, even over an existing one. When none
// or several have it, the message is left as it was.
TEST(CodexMessageLinks, RootMessagesLinkToTheRootAndAgentPathsToTheirOneThread) {
    const ChatInterAgentLink other{ChatInterAgentLink::BeforeInThread{1, "elsewhere"}};
    // lead/a and lead/twice each appear once without a link and once with one, which tells a link
    // that was overwritten from one that was kept.
    message_links::Entries entries{
        message_entry(ChatMessagePeer{ChatMessagePeer::Codex{}}, 10, other),
        message_entry(agent_peer("lead/a"), 20),
        message_entry(agent_peer("lead/a"), 21, other),
        message_entry(agent_peer("lead/twice"), 30),
        message_entry(agent_peer("lead/twice"), 31, other),
        message_entry(agent_peer("lead/unknown"), 40),
        message_entry(agent_peer("lead/b "), 50),
        message_entry(ChatMessagePeer{ChatMessagePeer::Claude{}}, 60),
    };
    // An entry with no activity at all, to show that linking passes over it and does not create
    // one.
    ChatTimelineEntry plain;
    plain.timestamp = 70;
    entries.push_back(plain);
    const std::vector<AgentThread> agents{path_thread("thread-a", "lead/a"), path_thread("dup", "lead/twice"),
                                          path_thread("dup", "lead/twice"), path_thread("no-path", std::nullopt),
                                          path_thread("thread-b", "lead/b")};
    ASSERT_TRUE(message_links::needs_agent_links(entries));
    message_links::apply_links(entries, agents);
    EXPECT_EQ(link_of(entries[0]), (ChatInterAgentLink{ChatInterAgentLink::BeforeInCurrentThread{10}}));
    EXPECT_EQ(link_of(entries[1]), (ChatInterAgentLink{ChatInterAgentLink::AfterInThread{20, "thread-a"}}));
    EXPECT_EQ(link_of(entries[2]), (ChatInterAgentLink{ChatInterAgentLink::AfterInThread{21, "thread-a"}}));
    // Ambiguous, even with one id twice: the message keeps what it had.
    EXPECT_EQ(link_of(entries[3]), std::nullopt);
    EXPECT_EQ(link_of(entries[4]), other);
    EXPECT_EQ(link_of(entries[5]), std::nullopt);
    // Paths compare exactly.
    EXPECT_EQ(link_of(entries[6]), std::nullopt);
    EXPECT_EQ(link_of(entries[7]), std::nullopt);
    EXPECT_FALSE(entries[8].activity);

    // A thread without a path is never a target; with no agents only root links are set.
    message_links::Entries again{message_entry(agent_peer(""), 5), message_entry(ChatMessagePeer{ChatMessagePeer::Codex{}}, 6)};
    message_links::apply_links(again, {path_thread("no-path", std::nullopt)});
    // The message has an empty path and the thread has none; the two must not count as equal.
    EXPECT_EQ(link_of(again[0]), std::nullopt);
    EXPECT_EQ(link_of(again[1]), (ChatInterAgentLink{ChatInterAgentLink::BeforeInCurrentThread{6}}));

    // Linked again when the path now names exactly one, other thread.
    message_links::apply_links(entries, {path_thread("thread-a2", "lead/a")});
    // The entry still had thread-a from the first call, so this also shows that a later, better
    // known target replaces an earlier link.
    EXPECT_EQ(link_of(entries[1]), (ChatInterAgentLink{ChatInterAgentLink::AfterInThread{20, "thread-a2"}}));
}

// One unlinked message with an agent path is enough to call for a lookup. Root messages do not
// count, because their link needs nothing but their own timestamp.
TEST(CodexMessageLinks, OnlyAnUnlinkedAgentPathMessageNeedsAnAgentLink) {
    const ChatInterAgentLink root{ChatInterAgentLink::BeforeInCurrentThread{1}};
    EXPECT_FALSE(message_links::needs_agent_links({}));
    EXPECT_FALSE(message_links::needs_agent_links({message_entry(ChatMessagePeer{ChatMessagePeer::Codex{}}, 1)}));
    EXPECT_FALSE(message_links::needs_agent_links({message_entry(agent_peer("a"), 1, root)}));
    // A peer of another kind does not count either, although its message has no link.
    EXPECT_FALSE(message_links::needs_agent_links({message_entry(ChatMessagePeer{ChatMessagePeer::ClaudeSubagent{}}, 1)}));
    EXPECT_TRUE(message_links::needs_agent_links({message_entry(agent_peer("a"), 1, root), message_entry(agent_peer("a"), 2)}));
}

} // namespace
} // namespace tovalo::agents::codex::child_threads

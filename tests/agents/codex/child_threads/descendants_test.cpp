// The agent threads below a root thread, the linked ones the index missed and
// their execution metadata, read from the scripted fake app-server.
#include "agents/codex/child_threads/descendants.hpp"

#include "agents/codex/child_threads/child_threads_fixture.hpp"
#include "agents/codex/child_threads/execution_metadata.hpp"
#include "platform/log/log.hpp"

namespace tovalo::agents::codex::child_threads {
namespace {

using namespace testing_support;
using app_server::testing_support::rule;

json full_page(const std::string& prefix) {
    json data = json::array();
    for (std::size_t i = 0; i < kDescendantPageSize; ++i) data.push_back(child_thread(prefix + std::to_string(i)));
    return data;
}

std::vector<std::string> ids_of(const std::vector<AgentThread>& threads) {
    std::vector<std::string> ids;
    for (const auto& t : threads) ids.push_back(t.thread_id);
    return ids;
}

class CodexDescendantAgentsTest : public ChildThreadsTest {
protected:
    void SetUp() override {
        ChildThreadsTest::SetUp();
        platform::log::capture_start();
    }
    void TearDown() override {
        platform::log::capture_take();
        ChildThreadsTest::TearDown();
    }
    std::vector<json> pages_of(const std::string& root) {
        std::vector<json> out;
        for (const json& params : requests("thread/list")) {
            if (params.value("ancestorThreadId", "") == root) out.push_back(params);
        }
        return out;
    }
};

TEST_F(CodexDescendantAgentsTest, PagesAreAskedForUntilNoCursorIsGiven) {
    scenario(json::array({
        rule_with("thread/list", {{"ancestorThreadId", "empty"}}, reply({{"data", json::array()}})),
        rule_with("thread/list", {{"ancestorThreadId", "paged"}, {"cursor", nullptr}},
                  reply({{"data", json::array({child_thread("a"), child_thread("orphan", std::nullopt)})},
                         {"nextCursor", ""}})),
        rule_with("thread/list", {{"ancestorThreadId", "paged"}, {"cursor", ""}},
                  reply({{"data", json::array({child_thread("b")})}, {"nextCursor", nullptr}})),
    }));
    auto client = start_client();
    ASSERT_TRUE(client);

    auto empty = on_caller(enumerate_descendant_agents(client, "empty"));
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(empty->empty());
    ASSERT_EQ(pages_of("empty").size(), 1u);
    EXPECT_EQ(pages_of("empty")[0], (json{{"ancestorThreadId", "empty"},
                                          {"cursor", nullptr},
                                          {"limit", 100},
                                          {"sortDirection", "desc"},
                                          {"sortKey", "updated_at"},
                                          {"sourceKinds", json::array({"subAgentThreadSpawn"})},
                                          {"useStateDbOnly", true}}));

    // An empty cursor is a cursor; a thread without parent is left out silently.
    auto paged = on_caller(enumerate_descendant_agents(client, "paged"));
    ASSERT_TRUE(paged) << paged.error().to_string();
    EXPECT_EQ(ids_of(*paged), (std::vector<std::string>{"a", "b"}));
    const auto pages = pages_of("paged");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1]["cursor"], "");
    EXPECT_EQ(platform::log::capture_peek().find("orphan"), std::string::npos);
}

TEST_F(CodexDescendantAgentsTest, TwentyFivePagesAreTheMostAndTheListIsCutWithAWarning) {
    scenario(json::array({rule_with("thread/list", {{"ancestorThreadId", "deep"}},
                                    reply({{"data", full_page("d")}, {"nextCursor", "more"}}))}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto deep = on_caller(enumerate_descendant_agents(client, "deep"));
    ASSERT_TRUE(deep) << deep.error().to_string();
    EXPECT_EQ(deep->size(), 2500u);
    EXPECT_EQ(pages_of("deep").size(), 25u);
    EXPECT_NE(platform::log::capture_peek().find(
                  "Codex descendant enumeration for 'deep' exceeded 25 pages; the agent list is truncated"),
              std::string::npos);
}

TEST_F(CodexDescendantAgentsTest, APageWithoutDataOrAFailedPageFailsTheWholeEnumeration) {
    scenario(json::array({
        rule_with("thread/list", {{"ancestorThreadId", "nodata"}}, reply({{"items", json::array()}})),
        rule_with("thread/list", {{"ancestorThreadId", "later"}, {"cursor", nullptr}},
                  reply({{"data", json::array({child_thread("a")})}, {"nextCursor", "c"}})),
        rule_with("thread/list", {{"ancestorThreadId", "later"}},
                  json::array({{{"error", {{"code", -32000}, {"message", "index gone"}}}}})),
    }));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto nodata = on_caller(enumerate_descendant_agents(client, "nodata"));
    ASSERT_FALSE(nodata);
    EXPECT_EQ(nodata.error().code(), "EXTERNAL_SERVICE_ERROR");
    EXPECT_EQ(nodata.error().to_string(), "External service error: thread/list returned no data array");
    auto later = on_caller(enumerate_descendant_agents(client, "later"));
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().to_string().find("index gone"), std::string::npos) << later.error().to_string();
}

TEST_F(CodexDescendantAgentsTest, LinkedThreadsMissingFromTheIndexAreReadByPathAndFailuresSkipped) {
    scenario(json::array({
        rule_with("thread/source/read", {{"threadId", "linked"}, {"path", "/abs/linked.jsonl"}},
                  reply({{"thread", child_thread("linked", "root", spawned_at("lead/b"))}})),
        rule_with("thread/source/read", {{"threadId", "unreadable"}},
                  json::array({{{"error", {{"code", -32000}, {"message", "no such file"}}}}})),
        rule_with("thread/source/read", {{"threadId", "orphan"}}, reply({{"thread", child_thread("orphan", std::nullopt)}})),
        rule_with("thread/source/read", {{"threadId", "blank-parent"}},
                  reply({{"thread", child_thread("blank-parent", "")}})),
    }));
    auto client = start_client();
    ASSERT_TRUE(client);
    const std::vector<CodexHistorySource> sources{{"listed", "/abs/listed.jsonl"},
                                                  {"unreadable", "/abs/unreadable.jsonl"},
                                                  {"orphan", "/abs/orphan.jsonl"},
                                                  {"blank-parent", "/abs/blank.jsonl"},
                                                  {"linked", "/abs/linked.jsonl"}};
    AgentThread listed;
    listed.thread_id = "listed";
    auto all = on_caller(append_linked_agents_missing_from_index(client, sources, {listed}));
    EXPECT_EQ(ids_of(all), (std::vector<std::string>{"listed", "linked"}));
    EXPECT_EQ(all[1].agent_path, "lead/b");
    const auto reads = requests("thread/source/read");
    ASSERT_EQ(reads.size(), 4u);
    for (const auto& read : reads) EXPECT_NE(read["threadId"], "listed");
    EXPECT_EQ(reads.back()["historySources"].size(), sources.size());
    const std::string log = platform::log::capture_peek();
    EXPECT_NE(log.find("Linked agent thread 'unreadable' could not be read at its recorded path: "), std::string::npos);
    EXPECT_NE(log.find("Linked agent thread 'orphan' reported no parent and was left out of the agent list"),
              std::string::npos);
    EXPECT_NE(log.find("Linked agent thread 'blank-parent' reported no parent and was left out of the agent list"),
              std::string::npos);
}

AgentThread listed_thread(std::string id, std::int64_t last_activity, std::optional<std::string> model = {},
                          std::optional<std::string> reasoning = {}) {
    AgentThread thread;
    thread.thread_id = std::move(id);
    thread.last_activity = last_activity;
    thread.model = std::move(model);
    thread.reasoning = std::move(reasoning);
    return thread;
}

TEST_F(CodexDescendantAgentsTest, ExecutionMetadataIsReadOnlyForThreadsMissingItAndNotCachedForTheirActivity) {
    // The cache lives for the process: what an earlier run of this case stored would be found.
    execution_metadata::clear_execution_metadata_cache_for_tests();
    const json read_full = {{"thread", {{"id", "x"}, {"model", "read-model"}, {"reasoningEffort", "read-effort"}}}};
    scenario(json::array({
        rule_with("thread/read", {{"threadId", "meta-failing"}},
                  json::array({{{"error", {{"code", -32000}, {"message", "unknown thread"}}}}})),
        rule_with("thread/read", {{"threadId", "meta-bare"}}, reply({{"thread", {{"id", "meta-bare"}}}})),
        rule("thread/read", reply(read_full)),
    }));
    auto client = start_client();
    ASSERT_TRUE(client);
    execution_metadata::store_execution_metadata(listed_thread("meta-cached", 7), "cached-model", "cached-effort");
    execution_metadata::store_execution_metadata(listed_thread("meta-stale", 7), "stale-model", "stale-effort");

    std::vector<AgentThread> threads{
        listed_thread("meta-full", 1, "own-model", "own-effort"),
        listed_thread("meta-failing", 1),
        listed_thread("meta-model-only", 1, "own-model"),
        listed_thread("meta-cached", 7),
        listed_thread("meta-stale", 8, std::nullopt, "own-effort"),
        listed_thread("meta-bare", 1),
    };
    auto done = on_caller(execution_metadata::apply_execution_metadata(client, threads));
    ASSERT_EQ(done.size(), threads.size());
    EXPECT_EQ(done[0], threads[0]);
    EXPECT_EQ(done[1], threads[1]);
    EXPECT_EQ(done[2].model, "own-model");
    EXPECT_EQ(done[2].reasoning, "read-effort");
    EXPECT_EQ(done[3].model, "cached-model");
    EXPECT_EQ(done[3].reasoning, "cached-effort");
    EXPECT_EQ(done[4].model, "read-model");
    EXPECT_EQ(done[4].reasoning, "own-effort");
    EXPECT_EQ(done[5].model, std::nullopt);
    EXPECT_EQ(done[5].reasoning, std::nullopt);

    std::vector<std::string> read;
    for (const auto& params : requests("thread/read")) {
        read.push_back(params["threadId"]);
        EXPECT_EQ(params["includeTurns"], false);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"meta-failing", "meta-model-only", "meta-stale", "meta-bare"}));
    EXPECT_NE(platform::log::capture_peek().find("Could not read execution metadata for agent thread 'meta-failing': "),
              std::string::npos);
    // What was read is cached for that activity, absent values as absent.
    EXPECT_EQ(execution_metadata::cached_execution_metadata(listed_thread("meta-stale", 8)),
              (execution_metadata::ExecutionMetadata{"read-model", "read-effort"}));
    EXPECT_EQ(execution_metadata::cached_execution_metadata(listed_thread("meta-bare", 1)),
              (execution_metadata::ExecutionMetadata{}));
    EXPECT_EQ(execution_metadata::cached_execution_metadata(listed_thread("meta-failing", 1)), std::nullopt);

    // A second pass reads nothing that is cached for the same activity.
    auto again = on_caller(execution_metadata::apply_execution_metadata(client, threads));
    EXPECT_EQ(again, done);
    EXPECT_EQ(requests("thread/read").size(), 5u);
}

} // namespace
} // namespace tovalo::agents::codex::child_threads

// Reading the Claude host's context-usage record into context-usage facts.
#include "agents/claude/context_usage/context_usage.hpp"

#include "platform/json/json.hpp"  // parse: numbers as the host line gives them

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::context_usage {
namespace {

using chat::context_usage::ChatContextUsageKind;
using chat::context_usage::facts::ContextCategoryFact;
using chat::context_usage::facts::McpToolFact;
using chat::context_usage::facts::MemoryFileFact;
using nlohmann::json;

json usage_record() {
    return json{{"categories", json::array({json{{"name", "System prompt"}, {"tokens", 3000}, {"kind", "used"}},
                                            json{{"name", "Free space"}, {"tokens", 150000}, {"kind", "free"}},
                                            json{{"name", "Autocompact buffer"}, {"tokens", 45000}, {"kind", "buffer"}},
                                            json{{"name", "MCP tools"}, {"tokens", 1200}, {"kind", "deferred"}}})},
                {"totalTokens", 5000},
                {"rawMaxTokens", 200000},
                {"model", "claude-opus"},
                {"memoryFiles", json::array({json{{"path", "/p/CLAUDE.md"}, {"tokens", 800}}})},
                {"mcpTools", json::array({json{{"serverName", "tovalo"}, {"tokens", 1200}}})},
                {"autoCompactThreshold", 160000},
                {"isAutoCompactEnabled", true},
                {"version", 3}};
}

TEST(ClaudeContextUsageFacts, ReadsEveryMemberInOrder) {
    auto read = facts(usage_record(), 1234);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->agent, runtime::ChatAgent::Claude);
    EXPECT_EQ(read->model, "claude-opus");
    EXPECT_EQ(read->used_tokens, 5000u);
    EXPECT_EQ(read->window_tokens, 200000u);
    EXPECT_EQ(read->measured_at, 1234);
    EXPECT_EQ(read->auto_compact_tokens, 160000u);
    const auto& categories = std::get<std::vector<ContextCategoryFact>>(read->breakdown);
    EXPECT_EQ(categories, (std::vector<ContextCategoryFact>{{"System prompt", 3000, ChatContextUsageKind::Used},
                                                            {"Free space", 150000, ChatContextUsageKind::Free},
                                                            {"Autocompact buffer", 45000, ChatContextUsageKind::Buffer},
                                                            {"MCP tools", 1200, ChatContextUsageKind::Deferred}}));
    EXPECT_EQ(read->memory_files, (std::vector<MemoryFileFact>{{"/p/CLAUDE.md", 800}}));
    EXPECT_EQ(read->mcp_tools, (std::vector<McpToolFact>{{"tovalo", 1200}}));
}

TEST(ClaudeContextUsageFacts, AutoCompactTokensOnlyWithAThresholdAndCompactionOn) {
    struct Case {
        const char* name;
        json threshold;  // null: left out
        bool present;
        bool enabled;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"on with threshold", 160000, true, true, 160000u},
        {"off with threshold", 160000, true, false, std::nullopt},
        {"on with null", nullptr, true, true, std::nullopt},
        {"on without", nullptr, false, true, std::nullopt},
        {"off without", nullptr, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = usage_record();
        record.erase("autoCompactThreshold");
        if (c.present) record["autoCompactThreshold"] = c.threshold;
        record["isAutoCompactEnabled"] = c.enabled;
        auto read = facts(record, 0);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(read->auto_compact_tokens, c.expected);
    }
}

TEST(ClaudeContextUsageFacts, EmptyListsAndTheArrayFormAreValid) {
    auto record = usage_record();
    record["categories"] = json::array();
    record["memoryFiles"] = json::array();
    record["mcpTools"] = json::array();
    auto empty = facts(record, 0);
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(std::get<std::vector<ContextCategoryFact>>(empty->breakdown).empty());
    EXPECT_TRUE(empty->memory_files.empty());
    EXPECT_TRUE(empty->mcp_tools.empty());

    json as_array = json::array({json::array({json::array({"Messages", 10, "used"})}), 10, 100, "m",
                                 json::array({json::array({"/m.md", 2})}), json::array({json::array({"srv", 3})}),
                                 nullptr, false});
    auto read = facts(as_array, 0);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(std::get<std::vector<ContextCategoryFact>>(read->breakdown),
              (std::vector<ContextCategoryFact>{{"Messages", 10, ChatContextUsageKind::Used}}));
    EXPECT_EQ(read->memory_files, (std::vector<MemoryFileFact>{{"/m.md", 2}}));
    EXPECT_EQ(read->mcp_tools, (std::vector<McpToolFact>{{"srv", 3}}));
}

TEST(ClaudeContextUsageFacts, InvalidRecordsFailWithTheReadersText) {
    auto with = [](const char* pointer, json value) {
        auto record = usage_record();
        record[json::json_pointer(pointer)] = std::move(value);
        return record;
    };
    auto parsed = [](const char* text) {
        auto record = usage_record();
        record["totalTokens"] = *platform::json::parse(text);
        return record;
    };
    auto without = [](const char* member) {
        auto record = usage_record();
        record.erase(member);
        return record;
    };
    struct Case {
        const char* name;
        json usage;
    } cases[] = {
        {"usage absent", nullptr},
        {"a text", "usage"},
        {"an unknown kind", with("/categories/0/kind", "other")},
        {"a negative count", with("/rawMaxTokens", -1)},
        {"a fractional count", parsed("1.5")},
        {"a count over 64 bits", parsed("18446744073709551616")},
        {"a missing member", without("model")},
        {"a wrong type", with("/isAutoCompactEnabled", "yes")},
        {"a memory file without tokens", with("/memoryFiles/0", json{{"path", "/x"}})},
        {"a short array form", json::array({json::array(), 1, 2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = facts(c.usage, 0);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code(), "SERIALIZATION_ERROR");
        const std::string prefix = "Claude context usage is invalid: ";
        ASSERT_GT(read.error().detail().size(), prefix.size()) << read.error().detail();
        EXPECT_EQ(read.error().detail().substr(0, prefix.size()), prefix);
    }
}

} // namespace
} // namespace tovalo::agents::claude::context_usage

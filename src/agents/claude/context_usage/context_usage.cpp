/*
 * Turns the usage record into facts in two layers. Small readers each check one list element, and
 * the record reader runs them through read_array, takes the plain members one after another and
 * gives up at the first that fails, passing that error on as it is. Nothing is written to the
 * result until every member has been read, so a caller gets a full set of facts or an error. The
 * entry point at the end is the one place where an error gets its context.
 */
#include "agents/claude/context_usage/context_usage.hpp"

#include "platform/json/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace tovalo::agents::claude::context_usage {

namespace {

namespace cu_facts = chat::context_usage::facts;
using platform::json::ObjectReader;

// The names are given to open_record in declared order. As with the list in
// native_conversation.hpp, the order sets the positions of a record sent as an array, so a new
// member has to take its place in the host's order.
constexpr std::array<std::string_view, 8> kSdkContextUsageFields = {
    "categories", "totalTokens", "rawMaxTokens", "model", "memoryFiles", "mcpTools", "autoCompactThreshold",
    "isAutoCompactEnabled"};
constexpr std::array<std::string_view, 3> kSdkCategoryFields = {"name", "tokens", "kind"};
constexpr std::array<std::string_view, 2> kSdkMemoryFileFields = {"path", "tokens"};
constexpr std::array<std::string_view, 2> kSdkMcpToolFields = {"serverName", "tokens"};
// In the order of ChatContextUsageKind.
constexpr std::array<std::string_view, 4> kSdkCategoryKinds = {"used", "buffer", "free", "deferred"};

Result<cu_facts::ContextCategoryFact> read_sdk_category(const nlohmann::json& value) {
    auto reader = ObjectReader::open_record(value, "struct SdkCategory", kSdkCategoryFields);
    if (!reader) return Err(std::move(reader).error());
    auto name = reader->string("name");
    if (!name) return Err(std::move(name).error());
    auto tokens = reader->u64("tokens");
    if (!tokens) return Err(std::move(tokens).error());
    // The text is matched against kSdkCategoryKinds, whose order has to follow the enum. Adding a
    // kind means changing both at the same position.
    auto kind = reader->field("kind", [](const nlohmann::json& v) {
        return platform::json::read_enum<chat::context_usage::ChatContextUsageKind>(v, kSdkCategoryKinds);
    });
    if (!kind) return Err(std::move(kind).error());
    return cu_facts::ContextCategoryFact{std::move(*name), *tokens, *kind};
}

Result<cu_facts::MemoryFileFact> read_sdk_memory_file(const nlohmann::json& value) {
    auto reader = ObjectReader::open_record(value, "struct SdkMemoryFile", kSdkMemoryFileFields);
    if (!reader) return Err(std::move(reader).error());
    auto path = reader->string("path");
    if (!path) return Err(std::move(path).error());
    auto tokens = reader->u64("tokens");
    if (!tokens) return Err(std::move(tokens).error());
    return cu_facts::MemoryFileFact{std::move(*path), *tokens};
}

Result<cu_facts::McpToolFact> read_sdk_mcp_tool(const nlohmann::json& value) {
    auto reader = ObjectReader::open_record(value, "struct SdkMcpTool", kSdkMcpToolFields);
    if (!reader) return Err(std::move(reader).error());
    auto server = reader->string("serverName");
    if (!server) return Err(std::move(server).error());
    auto tokens = reader->u64("tokens");
    if (!tokens) return Err(std::move(tokens).error());
    return cu_facts::McpToolFact{std::move(*server), *tokens};
}

Result<cu_facts::ContextUsageFacts> read_sdk_context_usage(const nlohmann::json& usage, std::int64_t now_ms) {
    auto reader = ObjectReader::open_record(usage, "struct SdkContextUsage", kSdkContextUsageFields);
    if (!reader) return Err(std::move(reader).error());
    auto categories = reader->field("categories", [](const nlohmann::json& v) {
        return platform::json::read_array(v, read_sdk_category);
    });
    if (!categories) return Err(std::move(categories).error());
    auto total = reader->u64("totalTokens");
    if (!total) return Err(std::move(total).error());
    auto raw_max = reader->u64("rawMaxTokens");
    if (!raw_max) return Err(std::move(raw_max).error());
    auto model = reader->string("model");
    if (!model) return Err(std::move(model).error());
    auto memory = reader->field("memoryFiles", [](const nlohmann::json& v) {
        return platform::json::read_array(v, read_sdk_memory_file);
    });
    if (!memory) return Err(std::move(memory).error());
    auto mcp = reader->field("mcpTools", [](const nlohmann::json& v) {
        return platform::json::read_array(v, read_sdk_mcp_tool);
    });
    if (!mcp) return Err(std::move(mcp).error());
    // Two levels are in play: the outer check catches a threshold that is present but unreadable,
    // while a missing one is a success holding none.
    auto threshold = reader->optional_u64("autoCompactThreshold");
    if (!threshold) return Err(std::move(threshold).error());
    auto auto_compact = reader->boolean("isAutoCompactEnabled");
    if (!auto_compact) return Err(std::move(auto_compact).error());

    cu_facts::ContextUsageFacts out;
    // The threshold counts only while automatic compaction is on. A record with a threshold of
    // 160000 and the flag false leaves auto_compact_tokens at its default, so the number is not
    // reported as a limit that applies.
    if (*auto_compact) out.auto_compact_tokens = *threshold;
    out.breakdown = std::move(*categories);
    out.model = std::move(*model);
    out.mcp_tools = std::move(*mcp);
    out.memory_files = std::move(*memory);
    // The used total is the host's own figure and is not summed from the categories, so the two
    // need not agree.
    out.used_tokens = *total;
    out.window_tokens = *raw_max;
    // The record's listed members hold no time of measurement, so the caller's clock reading
    // stands for it.
    out.measured_at = now_ms;
    out.agent = tovalo::runtime::ChatAgent::Claude;
    return out;
}

} // namespace

Result<cu_facts::ContextUsageFacts> facts(const nlohmann::json& usage, std::int64_t now_ms) {
    auto read = read_sdk_context_usage(usage, now_ms);
    if (!read) {
        // Only the detail text of the inner error is kept. Its kind is replaced, so callers see
        // one error kind whichever member failed.
        return Err(AppError::serialization_error(
            fmt::format("Claude context usage is invalid: {}", read.error().detail())));
    }
    return read;
}

} // namespace tovalo::agents::claude::context_usage

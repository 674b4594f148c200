#include "agents/codex/child_threads/execution_metadata.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/history/string_field.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/threads/poisonable_mutex.hpp"

#include <nlohmann/json.hpp>

#include <unordered_map>
#include <utility>

namespace tovalo::agents::codex::child_threads::execution_metadata {

using chat::contracts::models::AgentThread;

namespace {

constexpr std::string_view kExecutionMetadataLogTarget = "app::agents::codex::child_threads::execution_metadata";

struct CachedExecutionMetadata {
    std::int64_t last_activity = 0;
    ExecutionMetadata metadata;
};

using ExecutionMetadataMap = std::unordered_map<std::string, CachedExecutionMetadata>;

// EXECUTION_METADATA_CACHE: held only for one map operation, never across a
// wait on the app-server.
utils::threads::PoisonableMutex<ExecutionMetadataMap>& execution_metadata_cache() {
    static utils::threads::PoisonableMutex<ExecutionMetadataMap> cache;
    return cache;
}

void fill_absent(AgentThread& thread, const ExecutionMetadata& metadata) {
    if (!thread.model) thread.model = metadata.model;
    if (!thread.reasoning) thread.reasoning = metadata.reasoning_effort;
}

} // namespace

void store_execution_metadata(const AgentThread& thread, std::optional<std::string> model,
                              std::optional<std::string> reasoning_effort) {
    auto guard = execution_metadata_cache().lock();
    if (!guard) return;
    auto& map = **guard;
    if (map.size() >= kExecutionMetadataCacheCapacity) map.clear();
    map.insert_or_assign(thread.thread_id,
                         CachedExecutionMetadata{thread.last_activity, {std::move(model), std::move(reasoning_effort)}});
}

std::optional<ExecutionMetadata> cached_execution_metadata(const AgentThread& thread) {
    auto guard = execution_metadata_cache().lock();
    if (!guard) return std::nullopt;
    const auto& map = **guard;
    auto found = map.find(thread.thread_id);
    if (found == map.end() || found->second.last_activity != thread.last_activity) return std::nullopt;
    return found->second.metadata;
}

#ifdef TOVALO_TEST_SEAMS
void clear_execution_metadata_cache_for_tests() {
    if (auto guard = execution_metadata_cache().lock()) (**guard).clear();
}
#endif

platform::async::Task<std::vector<AgentThread>> apply_execution_metadata(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::vector<AgentThread> threads) {
    for (auto& thread : threads) {
        if (thread.model && thread.reasoning) continue;
        if (auto cached = cached_execution_metadata(thread)) {
            fill_absent(thread, *cached);
            continue;
        }
        auto read = co_await client->read_thread(thread.thread_id, false);
        if (!read) {
            LOG_WARN(kExecutionMetadataLogTarget, "Could not read execution metadata for agent thread '{}': {}",
                     thread.thread_id, read.error().to_string());
            continue;
        }
        ExecutionMetadata metadata{history::string_field(*read, "model"), history::string_field(*read, "reasoningEffort")};
        store_execution_metadata(thread, metadata.model, metadata.reasoning_effort);
        fill_absent(thread, metadata);
    }
    co_return threads;
}

} // namespace tovalo::agents::codex::child_threads::execution_metadata

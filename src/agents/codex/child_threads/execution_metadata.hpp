// The model and reasoning effort of agent threads, learned from "thread/read"
// and kept in EXECUTION_METADATA_CACHE: process-wide, at most 512 entries
// (emptied whole rather than tracking use), each valid only while the
// thread's last activity is the one it was stored with.
#pragma once

#include "chat/contracts/models/agent_threads.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::child_threads::execution_metadata {

inline constexpr std::size_t kExecutionMetadataCacheCapacity = 512;

struct ExecutionMetadata {
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    bool operator==(const ExecutionMetadata&) const = default;
};

// Records the pair for the thread's id and current last activity; a cache of
// 512 entries is emptied first. A poisoned cache stores nothing.
void store_execution_metadata(const chat::contracts::models::AgentThread& thread, std::optional<std::string> model,
                              std::optional<std::string> reasoning_effort);
// The cached pair while its stored last activity equals the thread's.
std::optional<ExecutionMetadata> cached_execution_metadata(const chat::contracts::models::AgentThread& thread);
#ifdef TOVALO_TEST_SEAMS
// Empties the cache, as at the start of the process.
void clear_execution_metadata_cache_for_tests();
#endif

// Fills each absent model and reasoning from the cache, else from one
// "thread/read" per thread, one after another; a present field is never
// replaced and a failed read is logged. Never fails.
platform::async::Task<std::vector<chat::contracts::models::AgentThread>> apply_execution_metadata(
    std::shared_ptr<app_server::CodexAppServerClient> client,
    std::vector<chat::contracts::models::AgentThread> threads);

} // namespace tovalo::agents::codex::child_threads::execution_metadata

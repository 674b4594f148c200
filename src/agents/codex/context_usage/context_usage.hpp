// The token usage that the Codex app-server reports for a thread
// ("thread/tokenUsage/updated"), read into the agent-neutral context usage
// facts, and the keeping of those facts for a running chat turn.
#pragma once

#include "chat/context_usage/facts.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::context_usage {

inline constexpr std::string_view kCodexContextUsageLogTarget = "app::agents::codex::context_usage";

// The "last" figures of a thread's usage; every count is required.
struct TokenUsageBreakdown {
    std::uint64_t total_tokens = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t cached_input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_output_tokens = 0;

    bool operator==(const TokenUsageBreakdown&) const = default;
};

struct ThreadTokenUsage {
    TokenUsageBreakdown last;
    std::optional<std::uint64_t> model_context_window;

    bool operator==(const ThreadTokenUsage&) const = default;
};

// The object form, or an array of the values in member order. Anything else
// fails with SERIALIZATION_ERROR "Codex token usage is invalid: {}".
Result<ThreadTokenUsage> read_thread_token_usage(const nlohmann::json& value);

// None when the window is not reported or is 0; the reading error otherwise.
Result<std::optional<chat::context_usage::facts::ContextUsageFacts>> facts(const nlohmann::json& token_usage,
                                                                           std::string model,
                                                                           std::int64_t measured_at_ms);

// Keeps one usage report of a chat turn: the session's model, the facts, then
// `chat::context_usage::publish` (which writes only measured sessions and
// emits their runtime metadata after the write). A failure is logged once as
// a warning and goes no further.
platform::async::Task<void> observe(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                    std::string run_id, std::optional<std::string> project_directory,
                                    nlohmann::json token_usage, std::int64_t measured_at_ms);

} // namespace tovalo::agents::codex::context_usage

/*
 * Reads the token usage that Codex reports for a thread and keeps it as context usage facts of the
 * chat. The JSON readers work from the inside out, from one count to the breakdown to the whole
 * usage, and hand plain error strings upwards until `read_thread_token_usage` wraps them in one
 * serialization error. `facts` turns the checked figures into the neutral form, and `observe` runs
 * the whole path for a report, loading the session first because the report's facts need its
 * model.
 */
#include "agents/codex/context_usage/context_usage.hpp"

#include "agents/dispatch/session.hpp"
#include "chat/context_usage/context_usage.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace tovalo::agents::codex::context_usage {

namespace {

using ReadOutcome = std::expected<std::uint64_t, std::string>;

// The order is part of the contract: it gives each count its position in the array form and must
// match the member order of `TokenUsageBreakdown`, which is filled by position.
constexpr std::array<const char*, 5> kBreakdownKeys = {"totalTokens", "inputTokens", "cachedInputTokens",
                                                       "outputTokens", "reasoningOutputTokens"};

std::string token_usage_json_type(const nlohmann::json& value) { return value.type_name(); }

// Accepts whole numbers from 0 up, however the JSON value stores them, and names the field `what`
// in the error. The float 12.0 is refused as a wrong type, not rounded to 12.
ReadOutcome read_token_count(const nlohmann::json& value, std::string_view what) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A value built in memory holds non-negative counts as signed integers.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    // Integers that get this far are negative, so -3 is reported as an invalid value with its
    // number rather than as a wrong type.
    if (value.is_number_integer()) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64 for {}", value.get<std::int64_t>(), what));
    }
    return std::unexpected(fmt::format("invalid type: {}, expected u64 for {}", token_usage_json_type(value), what));
}

// Reads the object form by key, ignoring keys it does not know, and the array form by position.
// The first bad count ends the reading, so a partly filled breakdown is never returned.
std::expected<TokenUsageBreakdown, std::string> read_breakdown(const nlohmann::json& value) {
    std::array<std::uint64_t, 5> counts{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < kBreakdownKeys.size(); ++i) {
            auto it = value.find(kBreakdownKeys[i]);
            if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", kBreakdownKeys[i]));
            auto count = read_token_count(*it, kBreakdownKeys[i]);
            if (!count) return std::unexpected(std::move(count).error());
            counts[i] = *count;
        }
    } else if (value.is_array()) {
        // Checked before the indexing below, which relies on all five elements being there.
        if (value.size() != kBreakdownKeys.size()) {
            return std::unexpected(fmt::format("invalid length {}, expected 5 token counts", value.size()));
        }
        for (std::size_t i = 0; i < kBreakdownKeys.size(); ++i) {
            auto count = read_token_count(value[i], kBreakdownKeys[i]);
            if (!count) return std::unexpected(std::move(count).error());
            counts[i] = *count;
        }
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected the token usage breakdown", token_usage_json_type(value)));
    }
    return TokenUsageBreakdown{counts[0], counts[1], counts[2], counts[3], counts[4]};
}

// A null pointer means the member was absent; that and a JSON null both give an empty window. A
// reported 0 is kept as 0 here and sorted out later by `facts`.
std::expected<std::optional<std::uint64_t>, std::string> read_window(const nlohmann::json* value) {
    if (!value || value->is_null()) return std::optional<std::uint64_t>{};
    auto count = read_token_count(*value, "modelContextWindow");
    if (!count) return std::unexpected(std::move(count).error());
    return std::optional<std::uint64_t>{*count};
}

std::expected<ThreadTokenUsage, std::string> read_usage(const nlohmann::json& value) {
    // Both pointers borrow from `value` and stay valid for this call, as nothing changes it.
    const nlohmann::json* last = nullptr;
    const nlohmann::json* window = nullptr;
    if (value.is_object()) {
        auto it = value.find("last");
        if (it == value.end()) return std::unexpected(std::string("missing field `last`"));
        last = &*it;
        if (auto w = value.find("modelContextWindow"); w != value.end()) window = &*w;
    } else if (value.is_array()) {
        if (value.empty() || value.size() > 2) {
            return std::unexpected(fmt::format("invalid length {}, expected 1 or 2 members", value.size()));
        }
        last = &value[0];
        // A one-element array leaves the window pointer null, just like an object without that
        // key.
        if (value.size() == 2) window = &value[1];
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected the thread token usage", token_usage_json_type(value)));
    }
    auto breakdown = read_breakdown(*last);
    if (!breakdown) return std::unexpected(std::move(breakdown).error());
    auto context_window = read_window(window);
    if (!context_window) return std::unexpected(std::move(context_window).error());
    return ThreadTokenUsage{*breakdown, *context_window};
}

} // namespace

Result<ThreadTokenUsage> read_thread_token_usage(const nlohmann::json& value) {
    auto usage = read_usage(value);
    if (!usage) return Err(AppError::serialization_error(fmt::format("Codex token usage is invalid: {}", usage.error())));
    return *usage;
}

Result<std::optional<chat::context_usage::facts::ContextUsageFacts>> facts(const nlohmann::json& token_usage,
                                                                           std::string model,
                                                                           std::int64_t measured_at_ms) {
    auto usage = read_thread_token_usage(token_usage);
    if (!usage) return Err(std::move(usage).error());
    // Without a window there is nothing to measure the usage against, so the result is an empty
    // success, which callers must keep apart from a failure.
    if (!usage->model_context_window || *usage->model_context_window == 0) {
        return std::optional<chat::context_usage::facts::ContextUsageFacts>{};
    }
    const auto& last = usage->last;
    chat::context_usage::facts::ContextUsageFacts out;
    out.agent = tovalo::runtime::ChatAgent::Codex;
    out.model = std::move(model);
    out.measured_at = measured_at_ms;
    out.window_tokens = *usage->model_context_window;
    out.used_tokens = last.total_tokens;
    out.auto_compact_tokens = std::nullopt;
    // The cached tokens are taken out of the input to get the new part: 1200 input with 1000
    // cached gives 200 new. Should the cached count be the larger, the result is 0, because the
    // unsigned subtraction would otherwise wrap to a huge number.
    out.breakdown = chat::context_usage::facts::TokenBreakdown{
        .cached_input_tokens = last.cached_input_tokens,
        .new_input_tokens = last.input_tokens > last.cached_input_tokens ? last.input_tokens - last.cached_input_tokens : 0,
        .last_response_tokens = last.output_tokens};
    // The target is signed, so a count above the 64-bit signed maximum is left out instead of
    // turning negative in the cast.
    if (last.reasoning_output_tokens <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.reasoning_output_tokens = static_cast<std::int64_t>(last.reasoning_output_tokens);
    }
    return std::optional{std::move(out)};
}

namespace {

// The parameters are taken by value because the coroutine suspends while it loads the session, and
// references to a caller's temporaries could be gone by the time it resumes.
platform::async::Task<Result<void>> keep_codex_context_usage(std::shared_ptr<platform::shell::AppHandle> app,
                                                              std::string session_id, std::string run_id,
                                                              std::optional<std::string> project_directory,
                                                              nlohmann::json token_usage, std::int64_t measured_at_ms) {
    auto session = co_await dispatch::session(app, session_id);
    if (!session) co_return Err(std::move(session).error());
    const auto& model = session->chat_settings.model;
    // A session without a model, or with a blank one, ends quietly as a success. Trimming serves
    // just this test; the facts receive the model as it is stored.
    if (!model || utils::text::trim(*model).empty()) co_return Result<void>{};
    auto read = facts(token_usage, *model, measured_at_ms);
    if (!read) co_return Err(std::move(read).error());
    if (!*read) co_return Result<void>{};
    co_return co_await chat::context_usage::publish(std::move(app), std::move(session_id), std::move(run_id),
                                                     std::move(**read), std::move(project_directory));
}

} // namespace

platform::async::Task<void> observe(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                    std::string run_id, std::optional<std::string> project_directory,
                                    nlohmann::json token_usage, std::int64_t measured_at_ms) {
    // `session_id` is copied, not moved like its neighbours, because the warning below still needs
    // it.
    auto kept = co_await keep_codex_context_usage(std::move(app), session_id, std::move(run_id),
                                                  std::move(project_directory), std::move(token_usage), measured_at_ms);
    if (!kept) {
        LOG_WARN(kCodexContextUsageLogTarget, "Codex context usage of session {} was not kept: {}", session_id,
                 kept.error().to_string());
    }
}

} // namespace tovalo::agents::codex::context_usage

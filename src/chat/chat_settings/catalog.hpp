// Whether a model catalog offers a model and reasoning effort, and which pair
// it offers by default. Plain functions over the catalog, in the catalog's
// order (the first option of a model wins). Header-only, so that the Codex
// send preflight and chat-settings fix-up in the core library check a pair by
// the same rules as the session commands.
#pragma once

#include "error/app_error.hpp"
#include "runtime/chat_model_option.hpp"
#include "runtime/chat_settings.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::commands::project::sessions::workspace::chat_settings::catalog {

namespace detail {

inline AppError unavailable_effort(std::string_view effort, std::string_view model) {
    return AppError::validation_error(fmt::format("Reasoning effort '{}' is unavailable for model '{}'", effort, model));
}

inline bool offers_effort(const runtime::ChatModelOption& option, std::string_view effort) {
    return std::ranges::find(option.supported_reasoning_efforts, effort) != option.supported_reasoning_efforts.end();
}

// The option's default effort, trimmed, when it is not blank.
inline std::optional<std::string> trimmed_default_effort(const runtime::ChatModelOption& option) {
    if (!option.default_reasoning_effort) return std::nullopt;
    const auto trimmed = utils::text::trim(*option.default_reasoning_effort);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

} // namespace detail

// The requested pair when the catalog lists the model and the model offers
// the effort, both compared exactly; else VALIDATION_ERROR "Model '{}' is
// unavailable" or "Reasoning effort '{}' is unavailable for model '{}'". The
// model's default effort is not consulted, and an empty effort list accepts
// nothing.
inline Result<runtime::SessionChatSettingsPair> resolve_catalog_chat_pair(
    const std::vector<runtime::ChatModelOption>& options, const std::string& model,
    const std::string& reasoning_effort) {
    const auto listed = std::ranges::find(options, model, &runtime::ChatModelOption::model);
    if (listed == options.end()) return Err(AppError::validation_error(fmt::format("Model '{}' is unavailable", model)));
    if (!detail::offers_effort(*listed, reasoning_effort)) {
        return Err(detail::unavailable_effort(reasoning_effort, listed->model));
    }
    return runtime::SessionChatSettingsPair{model, reasoning_effort};
}

// The pair for a requested model: with `reasoning_effort` when the model
// offers it exactly, else with the model's default effort (trimmed). A model
// without a non-blank default fails with "Model '{}' does not advertise a
// default reasoning effort"; an empty effort list accepts only that default.
inline Result<runtime::SessionChatSettingsPair> resolve_requested_catalog_chat_pair(
    const std::vector<runtime::ChatModelOption>& options, const std::string& model,
    const std::optional<std::string>& reasoning_effort) {
    const auto listed = std::ranges::find(options, model, &runtime::ChatModelOption::model);
    if (listed == options.end()) return Err(AppError::validation_error(fmt::format("Model '{}' is unavailable", model)));
    if (reasoning_effort) {
        if (!detail::offers_effort(*listed, *reasoning_effort)) {
            return Err(detail::unavailable_effort(*reasoning_effort, listed->model));
        }
        return runtime::SessionChatSettingsPair{listed->model, *reasoning_effort};
    }
    auto fallback = detail::trimmed_default_effort(*listed);
    if (!fallback) {
        return Err(AppError::validation_error(
            fmt::format("Model '{}' does not advertise a default reasoning effort", listed->model)));
    }
    if (!listed->supported_reasoning_efforts.empty() && !detail::offers_effort(*listed, *fallback)) {
        return Err(detail::unavailable_effort(*fallback, listed->model));
    }
    return runtime::SessionChatSettingsPair{listed->model, std::move(*fallback)};
}

// The catalog's default pair: the first usable option marked "isDefault",
// else the first usable option. Usable: a non-blank default effort that its
// effort list (when not empty) contains. None: "The agent did not advertise a
// default model".
inline Result<runtime::SessionChatSettingsPair> default_catalog_chat_pair(
    const std::vector<runtime::ChatModelOption>& options) {
    std::optional<runtime::SessionChatSettingsPair> first_usable;
    for (const auto& option : options) {
        auto fallback = detail::trimmed_default_effort(option);
        if (!fallback) continue;
        if (!option.supported_reasoning_efforts.empty() && !detail::offers_effort(option, *fallback)) continue;
        if (option.is_default) return runtime::SessionChatSettingsPair{option.model, std::move(*fallback)};
        if (!first_usable) first_usable = runtime::SessionChatSettingsPair{option.model, std::move(*fallback)};
    }
    if (first_usable) return std::move(*first_usable);
    return Err(AppError::validation_error("The agent did not advertise a default model"));
}

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::catalog

// Whether a model catalog offers a requested model and reasoning effort.
// Header-only, so that the Codex send preflight in the core library checks
// a pair by the same rule as the session commands.
#pragma once

#include "error/app_error.hpp"
#include "runtime/chat_model_option.hpp"
#include "runtime/chat_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tovalo::commands::project::sessions::workspace::chat_settings::catalog {

// The requested pair when the catalog lists the model and the model offers
// the effort, both compared exactly; else VALIDATION_ERROR "Model '{}' is
// unavailable" or "Reasoning effort '{}' is unavailable for model '{}'". The
// model's default effort is not consulted.
inline Result<runtime::SessionChatSettingsPair> resolve_catalog_chat_pair(
    const std::vector<runtime::ChatModelOption>& options, const std::string& model,
    const std::string& reasoning_effort) {
    const auto listed = std::ranges::find(options, model, &runtime::ChatModelOption::model);
    if (listed == options.end()) return Err(AppError::validation_error(fmt::format("Model '{}' is unavailable", model)));
    if (std::ranges::find(listed->supported_reasoning_efforts, reasoning_effort) ==
        listed->supported_reasoning_efforts.end()) {
        return Err(AppError::validation_error(
            fmt::format("Reasoning effort '{}' is unavailable for model '{}'", reasoning_effort, model)));
    }
    return runtime::SessionChatSettingsPair{model, reasoning_effort};
}

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::catalog

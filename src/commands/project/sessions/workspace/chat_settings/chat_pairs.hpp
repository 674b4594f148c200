// Choosing a chat pair from a model catalog: a requested model with its
// default effort, and the remembered or default pair of an agent. Owned by
// the session commands; until they are built, a placeholder answers
// NOT_IMPLEMENTED kChatPairsUnavailable. Header-only, so that the Codex
// chat-settings fix-up in the core library reaches the same slot.
#pragma once

#include "error/app_error.hpp"
#include "runtime/chat_model_option.hpp"
#include "runtime/chat_settings.hpp"
#include "utils/seams/process_slot.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::commands::project::sessions::workspace::chat_settings::chat_pairs {

inline constexpr std::string_view kChatPairsUnavailable = "Choosing chat settings from a catalog is not available yet.";

class CatalogChatPairs {
public:
    virtual ~CatalogChatPairs() = default;
    // The listed model with `reasoning_effort`, or with its default effort when none is given.
    virtual Result<runtime::SessionChatSettingsPair> resolve_requested_catalog_chat_pair(
        const std::vector<runtime::ChatModelOption>& catalog, const std::string& model,
        const std::optional<std::string>& reasoning_effort) = 0;
    // The agent's remembered pair when still valid, else the catalog's default.
    // Reads the settings: call it on the blocking pool.
    virtual Result<runtime::SessionChatSettingsPair> resolve_saved_or_default_chat_pair(
        const db_utils::SettingsRepository& settings, const std::vector<runtime::ChatModelOption>& catalog,
        const std::optional<std::string>& agent) = 0;
};

class PlaceholderCatalogChatPairs final : public CatalogChatPairs {
public:
    Result<runtime::SessionChatSettingsPair> resolve_requested_catalog_chat_pair(
        const std::vector<runtime::ChatModelOption>&, const std::string&, const std::optional<std::string>&) override {
        return Err(AppError::not_implemented(std::string(kChatPairsUnavailable)));
    }
    Result<runtime::SessionChatSettingsPair> resolve_saved_or_default_chat_pair(
        const db_utils::SettingsRepository&, const std::vector<runtime::ChatModelOption>&,
        const std::optional<std::string>&) override {
        return Err(AppError::not_implemented(std::string(kChatPairsUnavailable)));
    }
};

inline utils::seams::ProcessSlot<CatalogChatPairs, PlaceholderCatalogChatPairs>& catalog_chat_pairs_slot() {
    static auto* slot = new utils::seams::ProcessSlot<CatalogChatPairs, PlaceholderCatalogChatPairs>();
    return *slot;
}

inline Result<runtime::SessionChatSettingsPair> resolve_requested_catalog_chat_pair(
    const std::vector<runtime::ChatModelOption>& catalog, const std::string& model,
    const std::optional<std::string>& reasoning_effort) {
    return catalog_chat_pairs_slot().current()->resolve_requested_catalog_chat_pair(catalog, model, reasoning_effort);
}

inline Result<runtime::SessionChatSettingsPair> resolve_saved_or_default_chat_pair(
    const db_utils::SettingsRepository& settings, const std::vector<runtime::ChatModelOption>& catalog,
    const std::optional<std::string>& agent) {
    return catalog_chat_pairs_slot().current()->resolve_saved_or_default_chat_pair(settings, catalog, agent);
}

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::chat_pairs

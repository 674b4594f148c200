// One model that an agent offers, and the saved catalogue document in which the
// model catalog cache keeps its lists in the settings table.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::runtime {

struct ChatModelOption {
    std::string model;
    std::vector<std::string> supported_reasoning_efforts;
    std::optional<std::string> default_reasoning_effort;  // written as null when absent
    bool is_default = false;
    std::optional<std::string> display_name;  // key left out when absent
    std::optional<std::string> description;   // key left out when absent

    bool operator==(const ChatModelOption&) const = default;
};

// Keys in order: "model", "supportedReasoningEfforts", "defaultReasoningEffort",
// "isDefault", then "displayName" and "description" only when present.
std::string to_json_text(const ChatModelOption& option);
std::string to_json_text(const std::vector<ChatModelOption>& options);
nlohmann::json to_json_value(const ChatModelOption& option);
nlohmann::json to_json_value(const std::vector<ChatModelOption>& options);
nlohmann::ordered_json to_ordered_json(const ChatModelOption& option);
// "model", "supportedReasoningEfforts" and "isDefault" required.
Result<ChatModelOption> read_chat_model_option(const nlohmann::json& value);
Result<std::vector<ChatModelOption>> read_chat_model_options(const nlohmann::json& value);

// Catalogue cache key -> model list. A key repeated in the saved text: the last
// list wins.
using ModelCatalogDocument = std::map<std::string, std::vector<ChatModelOption>>;

Result<ModelCatalogDocument> read_model_catalog_document(std::string_view text);
std::string write_model_catalog_document(const ModelCatalogDocument& document);

} // namespace tovalo::runtime

#include "runtime/chat_model_option.hpp"

#include "platform/json/json.hpp"

namespace tovalo::runtime {

namespace pj = platform::json;

namespace {

template <class J>
J build(const ChatModelOption& o) {
    J out = J::object();
    out["model"] = o.model;
    out["supportedReasoningEfforts"] = J::array();
    for (const auto& effort : o.supported_reasoning_efforts) out["supportedReasoningEfforts"].push_back(effort);
    out["defaultReasoningEffort"] = pj::nullable<J>(o.default_reasoning_effort);
    out["isDefault"] = o.is_default;
    if (o.display_name) out["displayName"] = *o.display_name;
    if (o.description) out["description"] = *o.description;
    return out;
}

template <class J>
J build(const std::vector<ChatModelOption>& options) {
    J out = J::array();
    for (const auto& o : options) out.push_back(build<J>(o));
    return out;
}

} // namespace

std::string to_json_text(const ChatModelOption& option) { return pj::dump(to_ordered_json(option)); }
std::string to_json_text(const std::vector<ChatModelOption>& options) {
    return pj::dump(build<nlohmann::ordered_json>(options));
}
nlohmann::json to_json_value(const ChatModelOption& option) { return build<nlohmann::json>(option); }
nlohmann::json to_json_value(const std::vector<ChatModelOption>& options) { return build<nlohmann::json>(options); }
nlohmann::ordered_json to_ordered_json(const ChatModelOption& option) { return build<nlohmann::ordered_json>(option); }

Result<ChatModelOption> read_chat_model_option(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct ChatModelOption"));
    ChatModelOption o;
    o.model = TRY(r.string("model"));
    o.supported_reasoning_efforts = TRY(r.string_array("supportedReasoningEfforts"));
    o.default_reasoning_effort = TRY(r.optional_string("defaultReasoningEffort"));
    o.is_default = TRY(r.boolean("isDefault"));
    o.display_name = TRY(r.optional_string("displayName"));
    o.description = TRY(r.optional_string("description"));
    return o;
}

Result<std::vector<ChatModelOption>> read_chat_model_options(const nlohmann::json& value) {
    return pj::read_array(value, read_chat_model_option);
}

Result<ModelCatalogDocument> read_model_catalog_document(std::string_view text) {
    // The document's own keys: last list wins; the option objects inside it
    // still refuse repeated keys like every record.
    const auto value = TRY(pj::parse(text, pj::Duplicates::LastWinsAtRoot));
    if (!value.is_object()) return Err(pj::invalid_type(value, "a map"));
    ModelCatalogDocument document;
    for (const auto& [key, options] : value.items()) {
        document[key] = TRY(read_chat_model_options(options));
    }
    return document;
}

std::string write_model_catalog_document(const ModelCatalogDocument& document) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, options] : document) out[key] = build<nlohmann::ordered_json>(options);
    return pj::dump(out);
}

} // namespace tovalo::runtime

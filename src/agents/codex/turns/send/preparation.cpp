#include "agents/codex/turns/send/preparation.hpp"

#include "agents/codex/turns/send/preparation_placeholder.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::codex::turns::send {

namespace {

std::shared_ptr<CodexSendPreparation> send_preparation_of(const platform::shell::AppHandle& app) {
    auto preparation = app.try_state<CodexSendPreparation>();
    if (!preparation) preparation = std::make_shared<PlaceholderCodexSendPreparation>();
    return preparation;
}

} // namespace

CodexSendPreparation::~CodexSendPreparation() = default;

Result<nlohmann::json> PlaceholderCodexSendPreparation::build_app_server_input_items(
    const std::string&, const std::optional<std::vector<std::string>>&, const std::optional<std::vector<nlohmann::json>>&) {
    return Err(AppError::not_implemented(std::string(kInputItemsUnavailable)));
}

platform::async::Task<SendMappingResolution> PlaceholderCodexSendPreparation::resolve_send_mapping(
    std::shared_ptr<platform::shell::AppHandle>, std::shared_ptr<db_utils::SettingsRepository>, std::string,
    std::string) {
    co_return SendMappingResolution(std::unexpected(std::string(kSendMappingUnavailable)));
}

namespace input_items {

Result<nlohmann::json> build_app_server_input_items(platform::shell::AppHandle& app, const std::string& prompt_text,
                                                    const std::optional<std::vector<std::string>>& image_paths,
                                                    const std::optional<std::vector<nlohmann::json>>& attachments) {
    return send_preparation_of(app)->build_app_server_input_items(prompt_text, image_paths, attachments);
}

} // namespace input_items

namespace mapping {

platform::async::Task<SendMappingResolution> resolve_send_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::string thread_id) {
    auto preparation = send_preparation_of(*app);
    auto resolved = co_await preparation->resolve_send_mapping(std::move(app), std::move(settings),
                                                               std::move(session_id), std::move(thread_id));
    co_return resolved;
}

} // namespace mapping

} // namespace tovalo::agents::codex::turns::send

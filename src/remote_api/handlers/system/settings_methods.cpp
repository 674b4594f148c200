// "system.ping", the reply style, the personal vocabulary and the voice
// transcription context.
#include "remote_api/handlers/system/dispatch.hpp"

#include "agents/reply_style/reply_style.hpp"
#include "commands/media/voice_transcription/vocabulary_context.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "remote_api/handlers/system/params.hpp"
#include "remote_api/params.hpp"
#include "runtime/user_records.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace tovalo::remote_api::handlers::system {

namespace {

using platform::async::Task;
using platform::shell::AppHandle;
namespace reply_style = agents::reply_style;
namespace voice = commands::media::voice_transcription;

// The reading warning of reply_style::current, for the one case it cannot
// see: no settings repository to read from.
constexpr std::string_view kSettingsReplyStyleLogTarget = "app::agents::reply_style";

// Turns an application error into the error side of DispatchResult, so that the handlers below can
// co_return it directly.
DispatchResult settings_failure(AppError error) { return std::unexpected(RpcError::from_app_error(std::move(error))); }

// Shared by the get and update handlers, so both answer a style in the same shape. The ordered
// JSON is converted to nlohmann::json, which sorts object keys by default.
nlohmann::json reply_style_answer(reply_style::ReplyStyle style) {
    return nlohmann::json(reply_style::to_ordered_json(reply_style::setting(style)));
}

// The repository calls below are plain functions handing the pool a lambda
// that owns its copies.
Task<reply_style::ReplyStyle> current_style_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings) {
    // The lambda's shared_ptr keeps the repository alive until the pool has run it. The result is
    // a bare style without an error side, so the caller has no failure to handle.
    return platform::async::spawn_blocking([settings = std::move(settings)] { return reply_style::current(*settings); });
}

// Unlike reading, storing can fail, hence the Result. The style is captured by value and does not
// depend on the caller's record.
Task<Result<void>> store_style_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings,
                                       reply_style::ReplyStyle style) {
    return platform::async::spawn_blocking(
        [settings = std::move(settings), style] { return reply_style::store(*settings, style); });
}

Task<Result<runtime::PersonalVocabulary>> read_vocabulary_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                                  std::optional<std::string> project_directory) {
    return platform::async::spawn_blocking([settings = std::move(settings), project_directory = std::move(project_directory)] {
        // The captures are const inside this lambda, because it is not mutable, so the repository
        // gets the project as a const value.
        return settings->get_project_personal_vocabulary(project_directory);
    });
}

// The repository refuses content over the byte limit before it writes, then
// reads the vocabulary back.
Task<Result<runtime::PersonalVocabulary>> write_vocabulary_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                                   std::optional<std::string> project_directory,
                                                                   std::string content) {
    // Both strings are moved into the lambda, because the parameters of this plain function are
    // gone once it returns the task.
    return platform::async::spawn_blocking([settings = std::move(settings), project_directory = std::move(project_directory),
                                            content = std::move(content)] {
        return settings->update_project_personal_vocabulary(project_directory, content);
    });
}

// Runs the whole building of the context on the pool, because it works on the settings repository,
// like the reads above.
Task<Result<voice::VoiceTranscriptionContext>> transcription_context_on_pool(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::optional<std::string> provider,
    std::optional<std::string> project_directory) {
    return platform::async::spawn_blocking([settings = std::move(settings), provider = std::move(provider),
                                            project_directory = std::move(project_directory)] {
        return voice::voice_transcription_context(*settings, provider, project_directory);
    });
}

} // namespace

// Needs neither the app nor the settings, so it answers directly, without a task and without an
// error side.
nlohmann::json handle_ping() {
    const auto now = platform::async::Runtime::global().clock().wall_now();
    // Whole milliseconds since the clock's epoch: floor drops the fraction, so 1500.9 ms becomes
    // 1500.
    const std::int64_t millis = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return nlohmann::json{{"ok", true},
                          {"service", "desktop-relay"},
                          {"timestampMs", millis},
                          {"capabilities", nlohmann::json::array({"run.cancel.exact-run.v1"})}};
}

// Has two ways to an answer: without a repository it logs and answers a fixed style, otherwise the
// pool reads the saved one. Neither way returns an RpcError.
Task<DispatchResult> handle_get_reply_style(std::shared_ptr<AppHandle> app) {
    auto settings = db_utils::registered_settings(*app);
    if (!settings) {
        // The method never fails: an unreadable setting means the default style.
        LOG_WARN(kSettingsReplyStyleLogTarget, "The default reply style applies, because the saved one is not readable: {}",
                 settings.error().to_string());
        co_return reply_style_answer(reply_style::ReplyStyle::Ste);
    }
    // The settings pointer is moved out here, so settings must not be used after this line.
    const reply_style::ReplyStyle style = co_await current_style_on_pool(std::move(*settings));
    co_return reply_style_answer(style);
}

// Decodes first and looks up the repository second, so malformed params are reported as such even
// when there is no repository.
Task<DispatchResult> handle_update_reply_style(std::shared_ptr<AppHandle> app, RpcRequest request) {
    // Moving params while passing method is sound, because they are separate members of the
    // request. The handlers below do the same.
    auto decoded = params::decode_rpc_params<UpdateReplyStyleRpcParams>(std::move(request.params), request.method);
    if (!decoded) co_return std::unexpected(std::move(decoded).error());
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return settings_failure(std::move(settings).error());
    auto stored = co_await store_style_on_pool(std::move(*settings), decoded->style);
    if (!stored) co_return settings_failure(std::move(stored).error());
    // Answers the style from the request, without reading the setting again. It is still intact,
    // because the store call got a copy. This line is reached only after a successful store.
    co_return reply_style_answer(decoded->style);
}

// Goes through decode, repository lookup and pool read in that order; the first failure ends the
// call with its error.
Task<DispatchResult> handle_get_voice_vocabulary(std::shared_ptr<AppHandle> app, RpcRequest request) {
    auto decoded = params::decode_rpc_params<VoiceVocabularyRpcParams>(std::move(request.params), request.method);
    if (!decoded) co_return std::unexpected(std::move(decoded).error());
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return settings_failure(std::move(settings).error());
    // The project passes through optional_non_blank before the repository sees it, as in the
    // update handler, so reading and writing treat the same input alike.
    auto vocabulary =
        co_await read_vocabulary_on_pool(std::move(*settings), params::optional_non_blank(std::move(decoded->project_directory)));
    if (!vocabulary) co_return settings_failure(std::move(vocabulary).error());
    co_return runtime::to_json_value(*vocabulary);
}

// Answers what the repository returns after the write, not the text from the request, so the
// client sees the vocabulary as the repository reports it.
Task<DispatchResult> handle_update_voice_vocabulary(std::shared_ptr<AppHandle> app, RpcRequest request) {
    auto decoded = params::decode_rpc_params<VoiceVocabularyUpdateRpcParams>(std::move(request.params), request.method);
    if (!decoded) co_return std::unexpected(std::move(decoded).error());
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return settings_failure(std::move(settings).error());
    // The content is stored exactly as sent: no trimming, empty clears it.
    auto vocabulary = co_await write_vocabulary_on_pool(
        std::move(*settings), params::optional_non_blank(std::move(decoded->project_directory)),
        std::move(decoded->content));
    // A refusal by the repository, such as content over the byte limit, arrives here as an
    // application error and not as a params error.
    if (!vocabulary) co_return settings_failure(std::move(vocabulary).error());
    co_return runtime::to_json_value(*vocabulary);
}

// Provider and project are both optional and get the same treatment. The provider is not compared
// with any list here; it goes on to voice_transcription_context as text.
Task<DispatchResult> handle_voice_transcription_context(std::shared_ptr<AppHandle> app, RpcRequest request) {
    auto decoded = params::decode_rpc_params<VoiceTranscriptionContextRpcParams>(std::move(request.params), request.method);
    if (!decoded) co_return std::unexpected(std::move(decoded).error());
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return settings_failure(std::move(settings).error());
    auto context = co_await transcription_context_on_pool(std::move(*settings),
                                                          params::optional_non_blank(std::move(decoded->provider)),
                                                          params::optional_non_blank(std::move(decoded->project_directory)));
    if (!context) co_return settings_failure(std::move(context).error());
    // The ordered JSON becomes a plain nlohmann::json, since that is what the answer carries; the
    // key order of the ordered form is not kept.
    co_return nlohmann::json(voice::to_ordered_json(*context));
}

} // namespace tovalo::remote_api::handlers::system

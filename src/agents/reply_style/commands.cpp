/*
 * Registers the two command bodies that read and change the saved reply style. Each takes the
 * settings repository from the shell handle, runs the settings work on the blocking pool and
 * answers with the full setting, so a change gives the page the same document as a read. A bad
 * argument, a missing repository or a failed write ends the body with an error answer.
 */
#include "agents/reply_style/commands.hpp"

#include "agents/reply_style/reply_style.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::reply_style {

namespace {

using platform::async::Task;

ipc::IpcAnswer answer_setting(ReplyStyle style) {
    // Raw text keeps the members in their order.
    return ipc::IpcAnswer::resolved_raw(platform::json::dump(to_ordered_json(setting(style))));
}

// Plain functions, not coroutine lambdas: the pool job owns its copies.
Task<ReplyStyle> current_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings) {
    return platform::async::spawn_blocking([settings = std::move(settings)] { return current(*settings); });
}

Task<Result<void>> store_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings, ReplyStyle style) {
    return platform::async::spawn_blocking([settings = std::move(settings), style] { return store(*settings, style); });
}

Task<ipc::IpcAnswer> get_reply_style_command(ipc::CommandContext ctx) {
    auto settings = db_utils::registered_settings(*ctx.shell);
    // The one error of this command: once there is a repository, current() falls back to a style
    // and does not fail.
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    const ReplyStyle style = co_await current_on_pool(std::move(*settings));
    co_return answer_setting(style);
}

Task<ipc::IpcAnswer> update_reply_style_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto value = CO_ARG_TRY(args.value("style"));
    // Checked before the repository is fetched, so a bad style is reported against its argument
    // and nothing is written.
    auto style = read_style_or_keyed(value);
    if (!style) co_return args.error_for("style", style.error().detail()).answer();

    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    // The style is copied into the job, so it is still at hand for the answer.
    auto stored = co_await store_on_pool(std::move(*settings), *style);
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    // The style just written, not read back.
    co_return answer_setting(*style);
}

} // namespace

void register_reply_style_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("get_reply_style_command", ipc::SpawnedBody(get_reply_style_command)));
    MUST(registry.set("update_reply_style_command", ipc::SpawnedBody(update_reply_style_command)));
}

} // namespace tovalo::agents::reply_style

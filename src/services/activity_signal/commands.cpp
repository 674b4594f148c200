/*
 * Answers the two consent commands over ipc: one reads the stored choice, the other saves a new
 * one. Reading fetches the shared settings repository and runs the lookup on a blocking pool,
 * while saving is left wholly to save_consent. Each failure of the settings work goes back to the
 * caller as a serialised error answer.
 */
#include "services/activity_signal/commands.hpp"

#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "services/activity_signal/activity_signal.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::services::activity_signal {

namespace {

// A plain function, not a coroutine: g++ 12 mishandles lambdas that capture
// by move inside a coroutine body.
platform::async::Task<Result<ActivitySignalConsent>> read_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings) {
    // The closure owns a reference to the repository, so it stays alive until the pool thread is
    // done with it.
    return platform::async::spawn_blocking([settings = std::move(settings)] { return read_consent(*settings); });
}

} // namespace

platform::async::Task<ipc::IpcAnswer> get_activity_signal_consent_command(ipc::CommandContext ctx) {
    auto settings = settings_of(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto consent = co_await read_on_pool(std::move(*settings));
    if (!consent) co_return ipc::answer_serializable(std::move(consent).error());
    // With nothing stored the answer is the string "undecided", not null, so a caller can tell it
    // from the null that a save answers.
    co_return ipc::answer_json(nlohmann::json(std::string(wire_name(*consent))));
}

platform::async::Task<ipc::IpcAnswer> set_activity_signal_consent_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    const bool allowed = CO_ARG_TRY(args.boolean("allowed"));
    auto saved = co_await save_consent(ctx.shell, allowed);
    if (!saved) co_return ipc::answer_serializable(std::move(saved).error());
    co_return ipc::answer_null();
}

void register_activity_signal_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("get_activity_signal_consent_command", ipc::SpawnedBody(get_activity_signal_consent_command)));
    MUST(registry.set("set_activity_signal_consent_command", ipc::SpawnedBody(set_activity_signal_consent_command)));
}

} // namespace tovalo::services::activity_signal

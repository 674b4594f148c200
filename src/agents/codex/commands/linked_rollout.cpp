/*
 * Passes the page's request to repair a session's rollout link to the session code and answers
 * with the link that comes back. Both arguments are required, and neither is checked further here.
 */
#include "agents/codex/commands/linked_rollout.hpp"

#include "agents/codex/session/linked_rollout_repair.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

#include <utility>

namespace tovalo::agents::codex::commands::linked_rollout {

platform::async::Task<ipc::IpcAnswer> codex_repair_linked_rollout_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto app_session_id = CO_ARG_TRY(args.string("appSessionId"));
    auto rollout_path = CO_ARG_TRY(args.string("rolloutPath"));
    auto repaired = co_await session::linked_rollout_repair::repair_linked_rollout(ctx.shell, std::move(app_session_id),
                                                                                  std::move(rollout_path));
    // The repaired link is read only past this test, since a failed result holds an error and no
    // link.
    if (!repaired) co_return ipc::answer_serializable(std::move(repaired).error());
    co_return ipc::IpcAnswer::resolved_raw(history::session_access::existing_sessions::to_json_text(*repaired));
}

} // namespace tovalo::agents::codex::commands::linked_rollout

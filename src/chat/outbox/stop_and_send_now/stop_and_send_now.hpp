// Stop and send now: a steering message that the running turn accepted but
// has not consumed yet is taken back from that turn, its acceptance revoked,
// the run stopped, and the message sent at once as a turn of its own. Each
// stage is stored on the entry's handoff before the next begins; whenever a
// replay cannot be proven safe the entry stays out of the automatic drain.
// The interface's command and the remote API call the same operation.
#pragma once

#include "agents/codex/app_server/types/pending_input_replay.hpp"
#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/model/records/requests.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::stop_and_send_now {

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using Entry = model::records::WorkspaceChatOutboxEntry;
using Entries = std::vector<Entry>;
using Acceptance = model::records::WorkspaceChatOutboxAcceptance;
using Handoff = model::records::WorkspaceChatOutboxHandoff;
using Request = model::records::WorkspaceChatOutboxStopAndSendNowRequest;
using CommandResult = model::records::WorkspaceChatOutboxCommandResult;
using agents::codex::app_server::PendingInputReplayOutcome;

inline constexpr std::string_view kReplayAuthorizedHold = "Replay is authorized. Waiting for the stopped run to settle.";

// "updated" once the replay's send has started; "blocked" when a replay could
// not be proven safe; the load command's result when the request names no
// accepted entry (any more) or nothing could be revoked.
platform::async::Task<Result<CommandResult>> stop_and_send_now(AppPtr app, Request request);

// The entry is the request's, still "sending", accepted by exactly the
// expected run, thread and turn. Byte-for-byte comparison.
bool accepted_entry_matches_request(const Entry& entry, const Request& request);
// The session's active agent turn is the accepted one.
bool active_turn_matches(std::string_view session_id, const Acceptance& acceptance);
CommandResult blocked_result(Entries entries);
// An entry with a handoff becomes a queued dedicated replay of its own.
void apply_dedicated_replay_transition(Entry& entry);
// The hold text an outcome leaves on the entry; none for Detached.
std::optional<std::string_view> replay_hold_text(PendingInputReplayOutcome outcome);

// The stored stages, each one read-modify-write of the session's list.
// `record_requested_handoff` changes only an entry still equal to `found`;
// the others find it by queue id and operation id.
struct RequestedHandoff {
    Entries entries;
    bool recorded = false;  // an entry equal to `found` took the handoff
};
platform::async::Task<Result<RequestedHandoff>> record_requested_handoff(AppPtr app, std::string session_id,
                                                                        Entry found, Handoff handoff);
platform::async::Task<Result<Entries>> hold_replay(AppPtr app, std::string session_id, Entry found,
                                                   std::string hold_text);
platform::async::Task<Result<Entries>> record_replay_authorized(AppPtr app, std::string session_id, Entry found);
platform::async::Task<Result<Entries>> prepare_dedicated_replay(AppPtr app, std::string session_id, Entry found);

} // namespace tovalo::chat::outbox::stop_and_send_now

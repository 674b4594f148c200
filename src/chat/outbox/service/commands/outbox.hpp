// What the interface's load, reorder and remove commands do to a session's
// outbox: the list operation under the session's lock, then the drains.
// The remote API calls load_outbox and remove_queued_entries_with_queue_id
// as well.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/model/records/requests.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::service::commands {

using CommandResult = model::records::WorkspaceChatOutboxCommandResult;

struct RemovedEntries {
    std::vector<model::records::WorkspaceChatOutboxEntry> entries;
    bool sending_matched = false;  // an entry with the queue id is being sent and stayed
};

// The recovered visible entries ("loaded"); starts the normal drain when no
// lane runs, no run owns the scope and a head waits.
platform::async::Task<Result<CommandResult>> load_outbox(std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::string session_id);
// "updated"; an empty order is refused before anything is touched.
platform::async::Task<Result<CommandResult>> reorder_outbox_entries(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    std::string session_id,
                                                                    std::vector<std::string> ordered_queue_ids);
// "blocked" when a sending entry with the queue id stayed, else "updated".
platform::async::Task<Result<CommandResult>> remove_outbox_entry(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 std::string session_id, std::string queue_id);

// Drops the queued entries with exactly that queue id; sending ones stay.
RemovedEntries remove_queued_entries_with_queue_id(std::vector<model::records::WorkspaceChatOutboxEntry> entries,
                                                   std::string_view queue_id);

} // namespace tovalo::chat::outbox::service::commands

// The thread rollback that must precede the send of an entry edited from a
// chat's latest message: the latest turn of the Codex thread is reverted, or,
// when the thread no longer exists, the stale thread link is cleared so that
// the entry goes out on a fresh thread. The entry's marker is cleared in the
// stored outbox only after one of the two happened.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::service::rollback {

inline constexpr std::string_view kRollbackLogTarget = "app::chat::outbox::service::rollback";

// True when the entry must be sent on a fresh thread; otherwise the failure
// text, which leaves the entry as it was.
using RollbackBeforeSend = std::expected<bool, std::string>;

platform::async::Task<RollbackBeforeSend> rollback_entry_before_send_if_needed(
    model::records::WorkspaceChatOutboxEntry entry, std::shared_ptr<platform::shell::AppHandle> app,
    std::string session_id);

// How many reverts wait for their marker clean-up (see rollback.cpp).
std::size_t reverted_turns_awaiting_cleanup();

} // namespace tovalo::chat::outbox::service::rollback

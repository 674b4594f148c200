// The outbox scope of a session: the session, its base session and every
// session with a stored outbox that shares the base session. Sends of one
// scope share one agent conversation, so an operation committed through any
// of them leaves the outboxes of all of them.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::outbox::service::scope {

// Sorted in ascending byte order, without repeats.
platform::async::Task<Result<std::vector<std::string>>> outbox_scope_session_ids(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id);
// The scope among `candidates` (stored outbox session ids): those sharing the
// session's base session id, the session and its base. Same order.
std::vector<std::string> outbox_scope_session_ids_from_candidates(std::string_view session_id,
                                                                  std::vector<std::string> candidates);

// Wakes the normal drain of every session of the scope in a background task and
// returns at once; a failure to list the scope is only logged.
void spawn_outbox_scope_drain(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id);

// Whether an outbox of the scope holds an entry of exactly that operation id,
// session by session until one does (session_outbox_contains_operation: an
// unreadable row of any session read fails the lookup). Nothing is cached.
platform::async::Task<Result<bool>> outbox_scope_contains_operation(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    std::string session_id, std::string operation_id);

// For each session of the scope in turn, one read-modify-write that drops the
// entries of exactly that operation id (declining no message). Stops at the
// first failure.
platform::async::Task<Result<void>> remove_committed_operation_from_outbox_scope(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string operation_id);

// For each session of the scope in turn, one read-modify-write that holds the
// uncommitted steer entries of those operations (requeue_uncommitted_steer_entries)
// with the time read once for the call. An empty list touches nothing. Stops
// at the first failure.
platform::async::Task<Result<void>> requeue_uncommitted_steer_operations(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::vector<std::string> operation_ids);

} // namespace tovalo::chat::outbox::service::scope

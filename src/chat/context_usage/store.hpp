// The table of stored snapshots: one row per measured session.
#pragma once

#include "chat/context_usage/wire.hpp"
#include "error/app_error.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::chat::context_usage::store {

inline constexpr std::string_view kLogTarget = "app::chat::context_usage::store";

// Only a base session is measured: a skills-agent session never has its own
// snapshot and is not shown its base session's.
bool is_measured_session(std::string_view session_id);

// The session's stored snapshot; none when there is no row or it does not
// decode. An undecodable row is logged and deleted while it still holds the
// text that was read, so a snapshot written meanwhile survives. Only a failing
// select or column read is an error. Blocking.
Result<std::optional<ChatContextUsage>> load(platform::sql::Pool& pool, std::string_view session_id);

// Inserts or replaces the session's snapshot. Blocking.
Result<void> write(platform::sql::Pool& pool, std::string_view session_id, const ChatContextUsage& usage);

#ifdef TOVALO_TEST_SEAMS
// For tests: runs between the read of an undecodable row and its delete
// (empty: nothing).
void set_before_delete_hook_for_tests(std::function<void()> hook);
#endif

} // namespace tovalo::chat::context_usage::store

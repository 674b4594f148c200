// The Codex threads that exist for a project, one app-server page at a time
// and most recently updated first, as the interface offers them for import;
// threads already bound to a session of the active profile name that
// session's base session.
#pragma once

#include "chat/contracts/models/conversations.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::history::session_access::existing_session_listing {

using ::tovalo::chat::contracts::models::ExistingConversation;
using ::tovalo::chat::contracts::models::ExistingConversationList;

inline constexpr std::uint64_t kDefaultExistingSessionPageSize = 25;
inline constexpr std::uint64_t kMaxExistingSessionPageSize = 100;
inline constexpr std::string_view kNoActiveCodexProfile = "No active Codex profile is selected";
inline constexpr std::string_view kThreadListWithoutDataArray = "thread/list returned no data array";

// The record of one listed thread, "linkedAppSessionId" left out; none for a
// child agent thread or a thread without an id. Pure.
std::optional<ExistingConversation> existing_session_from_thread(const nlohmann::json& thread);

// The app-server's page for `cursor` (passed on unchanged, as is the answer's
// "nextCursor"), of `page_size` threads (25 when absent, else 1 to 100). A
// thread the page skips still counts against the size. Writes nothing.
platform::async::Task<Result<ExistingConversationList>> list_existing_codex_app_server_sessions(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<std::string> project_directory,
    std::optional<std::string> cursor, std::optional<std::uint64_t> page_size);

} // namespace tovalo::agents::codex::history::session_access::existing_session_listing

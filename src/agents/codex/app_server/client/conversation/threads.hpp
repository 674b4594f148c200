// Thread-level request params and replies: paged item listing and the
// history mode of a thread.
#pragma once

#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::app_server::client::conversation::threads {

// Legacy: the history is read by its exact saved path; paginated: page by
// page by thread id.
enum class CodexThreadHistoryMode { Legacy, Paginated };

// The whole params of "thread/items/list", newest first.
nlohmann::json thread_items_params(const std::string& thread_id, const std::optional<std::string>& path,
                                   const std::vector<db_utils::CodexHistorySource>& history_sources,
                                   const std::optional<std::string>& cursor, std::uint64_t page_size);

// The "historyMode" of a "thread/read" thread; COMPATIBILITY_ERROR for a mode
// this build does not know.
Result<CodexThreadHistoryMode> thread_history_mode_of(const nlohmann::json& thread, const std::string& thread_id);

} // namespace tovalo::agents::codex::app_server::client::conversation::threads

// One page of a Codex thread's saved history read through "thread/items/list"
// and presented as the rows a chat shows, and the scan that keeps reading
// older pages while a page shows no row at all.
#pragma once

#include "agents/codex/history/timeline/protocol/page.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::history::timeline::protocol {

inline constexpr std::string_view kHistoryPageLogTarget = "app::agents::codex::history::timeline::protocol";
inline constexpr std::string_view kThreadItemsNoDataArray = "thread/items/list returned no data array";

struct ProtocolPageRequest {
    // Completes the links of inter-agent messages that need a lookup of the
    // session's agent threads; without it only the links that need no lookup
    // are set.
    std::shared_ptr<platform::shell::AppHandle> app;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::string thread_id;
    std::shared_ptr<db_utils::SettingsRepository> settings;
    std::string app_session_id;
    std::optional<std::string> cursor;  // none for the newest page
    std::uint64_t page_size = kMaxProtocolPageSize;
    std::optional<std::string> project_directory;
    std::optional<std::string> exact_rollout_path;
    std::optional<nlohmann::json> resume_metadata;
};

// VALIDATION_ERROR "pageSize must be between 1 and 100" before any request.
platform::async::Task<Result<ProtocolTimelinePage>> load_protocol_page(ProtocolPageRequest request);

// The first page that shows a row, the thread's oldest page, or the fourth
// page read, with the items of every page read summed. Resume metadata of
// the request is not used.
platform::async::Task<Result<ProtocolTimelinePage>> load_visible_protocol_page(ProtocolPageRequest request);

// The entries of a "thread/items/list" response.
Result<std::vector<chat::contracts::ChatTimelineEntry>> protocol_page_entries(const nlohmann::json& response,
                                                                              const std::string& thread_id);

struct ProtocolFileChangeCounts {
    std::uint64_t items = 0;
    std::uint64_t targets = 0;

    bool operator==(const ProtocolFileChangeCounts&) const = default;
};

// Over the envelopes of "data": fileChange items and the length of their
// "changes" arrays.
ProtocolFileChangeCounts protocol_file_change_counts(const nlohmann::json& data);

// Links, presentation, recovered operation ids and display order. Never
// fails: its optional steps log and go on.
platform::async::Task<std::vector<ChatTimelineBlock>> present_protocol_entries(
    std::vector<chat::contracts::ChatTimelineEntry> entries, std::shared_ptr<platform::shell::AppHandle> app,
    std::string app_session_id, std::string thread_id, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::shared_ptr<app_server::CodexAppServerClient> client, std::optional<std::string> project_directory);

} // namespace tovalo::agents::codex::history::timeline::protocol

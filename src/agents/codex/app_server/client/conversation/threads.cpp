/*
 * Builds the parameters for listing a thread's items and interprets the history mode found in a
 * thread object. Both functions are pure conversions that send nothing; the client's methods make
 * the requests around them.
 */
#include "agents/codex/app_server/client/conversation/threads.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/app_server/options.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::client::conversation::threads {

using json = nlohmann::json;

json thread_items_params(const std::string& thread_id, const std::optional<std::string>& path,
                         const std::vector<db_utils::CodexHistorySource>& history_sources,
                         const std::optional<std::string>& cursor, std::uint64_t page_size) {
    json params = json::object();
    params["threadId"] = thread_id;
    // The cursor is always present: null when the caller has none, otherwise the given text
    // unchanged.
    params["cursor"] = cursor ? json(*cursor) : json();
    params["limit"] = page_size;
    params["sortDirection"] = "desc";
    // The sources travel with the path, so an absent or blank path leaves both out, even when
    // sources were given.
    if (path && !utils::text::is_blank(*path)) {
        params["path"] = std::string(utils::text::trim(*path));
        params["historySources"] = options::history_sources_json(history_sources);
    }
    return params;
}

Result<CodexThreadHistoryMode> thread_history_mode_of(const json& thread, const std::string& thread_id) {
    const std::string* mode = json_members::string_member(thread, "historyMode");
    // A thread without a mode is taken as legacy; just a mode that is present and unknown is an
    // error.
    if (!mode || *mode == "legacy") return CodexThreadHistoryMode::Legacy;
    if (*mode == "paginated") return CodexThreadHistoryMode::Paginated;
    return Err(AppError::compatibility_error(
        fmt::format("Codex thread '{}' uses unsupported history mode '{}'", thread_id, *mode)));
}

} // namespace tovalo::agents::codex::app_server::client::conversation::threads

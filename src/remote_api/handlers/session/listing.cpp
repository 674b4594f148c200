// "session.list" and "session.listRecent": one page of sessions with the total.
#include "commands/project/sessions/queries.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "remote_api/handlers/session/ordering.hpp"
#include "remote_api/handlers/session/params.hpp"
#include "utils/content/hashing.hpp"
#include "utils/paths/operations.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace tovalo::remote_api::handlers::session {

namespace {

constexpr std::int32_t kUnavailable = -32002;

// An absent limit becomes 100. A given one outside 1 to 500 is refused rather than clamped, so 0
// and 501 both answer an invalid-params error.
std::expected<std::uint32_t, RpcError> validate_session_list_limit(std::optional<std::uint32_t> limit) {
    if (!limit) return kDefaultSessionListLimit;
    if (*limit < 1 || *limit > kMaxSessionListLimit) {
        return std::unexpected(
            RpcError::invalid_params(fmt::format("limit must be between 1 and {}", kMaxSessionListLimit)));
    }
    return *limit;
}

// Blocking. Only a folder the desktop knows is looked at, and by its known
// entry: for any other text the answer is the same whether something lies
// there, so a phone learns nothing of the desktop's folders from it.
std::expected<void, RpcError> validate_project_directory(const AppPtr& app, const std::string& directory) {
    // The project list is read through exclusions, which stays alive until the lookup is done. A
    // failure to load that list answers its own error, kept apart from the answer for an unknown
    // folder.
    const files::CallExclusions exclusions(app);
    const auto& known = exclusions.known_projects();
    if (!known) return std::unexpected(RpcError::from_app_error(known.error()));
    if (known->find(directory)) return {};
    return std::unexpected(RpcError{
        kUnavailable, fmt::format("Project or workspace directory is unavailable: {}", error::cap_input(directory)), std::nullopt});
}

// Takes sessions already in their final order and moves one page out of them; total is counted
// before the cut. With 12 sessions, limit 5 and offset 10, the page holds the sessions at index 10
// and 11 and total is 12. An offset of 12 or more gives an empty page with the same total.
db_utils::SessionPage paginate_sessions(std::vector<runtime::Session> sessions, std::uint32_t limit,
                                        std::uint32_t offset) {
    db_utils::SessionPage page;
    page.total = static_cast<std::int64_t>(sessions.size());
    if (offset < sessions.size()) {
        // The sum is made in std::size_t, so on a 64-bit build a large offset plus the limit does
        // not wrap round to a small end.
        const auto end = std::min<std::size_t>(sessions.size(), std::size_t{offset} + limit);
        page.sessions.assign(std::make_move_iterator(sessions.begin() + offset),
                             std::make_move_iterator(sessions.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return page;
}

// offset and limit are the values used, so a client that left them out learns the defaults, 0 and
// 100.
nlohmann::json page_answer(const db_utils::SessionPage& page, std::uint32_t limit, std::uint32_t offset) {
    return nlohmann::json{{"sessions", runtime::to_json_value(page.sessions)},
                          {"totalCount", static_cast<std::uint32_t>(page.total)},
                          {"offset", offset},
                          {"limit", limit}};
}

} // namespace

// The checks run from the params to the project to the database, so a bad limit is answered before
// any project lookup. The page then comes by one of two routes: the project's sessions sorted and
// cut in memory, or a page the repository cuts itself.
platform::async::Task<DispatchResult> handle_session_list(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<SessionListRpcParams>(std::move(params), "session.list");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto directory = params::required_non_blank(std::move(request->project_directory), "projectDirectory");
    if (!directory) co_return std::unexpected(std::move(directory).error());
    auto limit = validate_session_list_limit(request->limit);
    if (!limit) co_return std::unexpected(std::move(limit).error());
    const std::uint32_t offset = request->offset.value_or(0);
    if (auto available = co_await platform::async::spawn_blocking(
            [app, directory = *directory] { return validate_project_directory(app, directory); });
        !available) {
        co_return std::unexpected(std::move(available).error());
    }
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return std::unexpected(RpcError::from_app_error(db_utils::database_not_ready()));
    auto order = co_await load_session_sidebar_order(app);
    if (!order) co_return std::unexpected(std::move(order).error());

    // A drive-letter or UNC directory has no single stored spelling: it is
    // matched by comparing directories; any other by the hash of its text.
    const auto identity = utils::paths::normalize_project_directory_for_identity(*directory).value_or(*directory);
    // ids points into order, a local that stays in the coroutine's frame across the awaits below.
    // It is null when the project has no stored order.
    const auto* ids = sidebar_order_for_project(*order, *directory);
    Result<db_utils::SessionPage> page = db_utils::SessionPage{};
    // The repository's paging call is given no sidebar order, so a project that has one is loaded
    // whole and sorted before the cut; sorting after it would order a page only within itself. A
    // drive-letter or UNC project without a stored order comes this way too and is sorted by
    // activity.
    if ((ids != nullptr && !ids->empty()) || utils::paths::windows_project_directory_lookup_key(identity)) {
        auto all = co_await commands::project::sessions::queries::load_sessions_for_project(sessions, identity);
        if (!all) co_return std::unexpected(RpcError::from_app_error(std::move(all).error()));
        sort_sessions_by_sidebar_order(*all, ids);
        page = paginate_sessions(std::move(*all), *limit, offset);
    } else {
        page = co_await platform::async::spawn_blocking(
            [sessions, hash = utils::content::hash_string(identity), limit = *limit, offset] {
                return sessions->get_sessions_by_project_hash_paginated(hash, limit, offset);
            });
        if (!page) co_return std::unexpected(RpcError::from_app_error(std::move(page).error()));
    }
    co_return page_answer(*page, *limit, offset);
}

// Names no project, so there is no folder check and no sidebar order: the order and the cut are
// the repository's.
platform::async::Task<DispatchResult> handle_session_list_recent(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<SessionRecentRpcParams>(std::move(params), "session.listRecent");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto limit = validate_session_list_limit(request->limit);
    if (!limit) co_return std::unexpected(std::move(limit).error());
    const std::uint32_t offset = request->offset.value_or(0);
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return std::unexpected(RpcError::from_app_error(db_utils::database_not_ready()));
    auto page = co_await platform::async::spawn_blocking(
        [sessions, limit = *limit, offset] { return sessions->get_recent_sessions_paginated(limit, offset); });
    if (!page) co_return std::unexpected(RpcError::from_app_error(std::move(page).error()));
    co_return page_answer(*page, *limit, offset);
}

} // namespace tovalo::remote_api::handlers::session

// "session.listProjects": the sidebar of projects, each with its first sessions.
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "remote_api/handlers/session/ordering.hpp"
#include "utils/paths/operations.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace tovalo::remote_api::handlers::session {

namespace {

// total_count covers every session of the project, while sessions is cut to the limit, so the two
// differ for a large project: 12 sessions with a limit of 5 give totalCount 12 and 5 entries.
struct SessionProjectSummary {
    std::string project_directory;
    std::uint32_t total_count = 0;
    std::vector<runtime::Session> sessions;
};

// Groups the sessions by project, orders and cuts each group, then orders the groups. Takes the
// sessions by value because they are moved into their groups.
std::vector<SessionProjectSummary> summarize_session_projects_with_order(std::vector<runtime::Session> sessions,
                                                                         std::size_t session_limit,
                                                                         const SessionSidebarOrder& sidebar_order,
                                                                         const std::vector<std::string>& project_order) {
    std::vector<SessionProjectSummary> summaries;
    for (auto& session : sessions) {
        auto identity = utils::paths::normalize_project_directory_for_identity(session.project_root_directory);
        // A session whose root has no identity form appears in no group and in no count.
        if (!identity) continue;
        auto found = std::ranges::find_if(summaries, [&](const SessionProjectSummary& summary) {
            return utils::paths::project_directories_match(summary.project_directory, *identity);
        });
        if (found == summaries.end()) {
            summaries.push_back({std::move(*identity), 0, {}});
            // push_back may reallocate and invalidate the end iterator, so the new group is looked
            // up again.
            found = summaries.end() - 1;
        }
        ++found->total_count;
        found->sessions.push_back(std::move(session));
    }
    for (auto& summary : summaries) {
        // Sorting must come before the cut, or the wrong sessions are dropped. With stored order
        // a, b, an unlisted n and a limit of 2, the result is n, a.
        sort_sessions_by_sidebar_order(summary.sessions, sidebar_order_for_project(sidebar_order, summary.project_directory));
        // The size check matters: resize on a shorter list would pad it with default sessions.
        if (summary.sessions.size() > session_limit) summary.sessions.resize(session_limit);
    }
    if (project_order.empty()) return summaries;
    const auto position = [&](const SessionProjectSummary& summary) {
        for (std::size_t i = 0; i < project_order.size(); ++i) {
            if (utils::paths::project_directories_match(project_order[i], summary.project_directory)) return i;
        }
        // Projects missing from the history rank behind all listed ones.
        return std::numeric_limits<std::size_t>::max();
    };
    std::vector<std::pair<std::size_t, SessionProjectSummary>> ranked;
    ranked.reserve(summaries.size());
    for (auto& summary : summaries) {
        // Ranked in its own statement, because position reads the directory that the next line
        // moves away.
        const auto rank = position(summary);
        ranked.emplace_back(rank, std::move(summary));
    }
    // Stability keeps equally ranked projects in first-seen order: P1 unlisted, P2 at 1, P3
    // unlisted and P4 at 0 become P4, P2, P1, P3.
    std::ranges::stable_sort(ranked, [](const auto& a, const auto& b) { return a.first < b.first; });
    summaries.clear();
    for (auto& [rank, summary] : ranked) summaries.push_back(std::move(summary));
    return summaries;
}

} // namespace

platform::async::Task<DispatchResult> handle_session_list_projects(AppPtr app) {
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return std::unexpected(RpcError::from_app_error(db_utils::database_not_ready()));
    // Loads all sessions, since the totals need them, and does so off the async threads.
    auto all = co_await platform::async::spawn_blocking([sessions] { return sessions->get_all_sessions(); });
    if (!all) co_return std::unexpected(RpcError::from_app_error(std::move(all).error()));
    auto sidebar = co_await load_session_sidebar_order(app);
    if (!sidebar) co_return std::unexpected(std::move(sidebar).error());
    auto history = co_await load_project_directory_history(app);
    if (!history) co_return std::unexpected(std::move(history).error());
    nlohmann::json projects = nlohmann::json::array();
    for (const auto& summary :
         summarize_session_projects_with_order(std::move(*all), kProjectSummarySessionLimit, *sidebar, *history)) {
        projects.push_back({{"projectDirectory", summary.project_directory},
                            {"sessions", runtime::to_json_value(summary.sessions)},
                            {"totalCount", summary.total_count}});
    }
    co_return nlohmann::json{{"projects", std::move(projects)}};
}

} // namespace tovalo::remote_api::handlers::session

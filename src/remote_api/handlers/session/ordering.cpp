/*
 * Keeps two orders that live as JSON text in settings: that of the projects and, for a project,
 * that of its sessions. Loading parses and cleans the stored text, saving cleans it once more, and
 * the two reorder handlers load, merge and save under the setting's write lock. A request may be
 * partial: what it leaves out follows what it names. Projects are matched by normalised directory
 * rather than by exact text, and the session listing uses the same loading, lookup and sorting.
 */
#include "remote_api/handlers/session/ordering.hpp"

#include "commands/settings/project_settings.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "db_utils/settings_repository/setting_write_locks.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "remote_api/handlers/session/params.hpp"
#include "utils/paths/operations.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tovalo::remote_api::handlers::session {

namespace {

using db_utils::setting_write_locks::kProjectDirectoryHistoryKey;
using db_utils::setting_write_locks::kSessionSidebarOrderKey;
using platform::json::Json;

constexpr std::int32_t kInternalError = -32603;

RpcError internal_error(std::string message) { return RpcError{kInternalError, std::move(message), std::nullopt}; }

template <class T>
using RpcResult = std::expected<T, RpcError>;

// Three outcomes: an error, an empty optional when the setting is not stored, or its text. The
// closure owns a copy of the key, as it runs on the blocking pool.
platform::async::Task<RpcResult<std::optional<std::string>>> read_setting(AppPtr app, std::string_view key) {
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return std::unexpected(RpcError::from_app_error(std::move(settings).error()));
    auto stored = co_await platform::async::spawn_blocking(
        [settings = std::move(*settings), key = std::string(key)] { return settings->get_setting(key); });
    if (!stored) co_return std::unexpected(RpcError::from_app_error(std::move(stored).error()));
    co_return std::move(*stored);
}

platform::async::Task<RpcResult<void>> write_setting(AppPtr app, std::string_view key, std::string text) {
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return std::unexpected(RpcError::from_app_error(std::move(settings).error()));
    auto stored = co_await platform::async::spawn_blocking(
        [settings = std::move(*settings), key = std::string(key), text = std::move(text)] {
            return settings->set_setting(key, text);
        });
    if (!stored) co_return std::unexpected(RpcError::from_app_error(std::move(stored).error()));
    co_return RpcResult<void>{};
}

Result<std::vector<std::string>> read_text_list(const Json& value) {
    return platform::json::read_array(value, platform::json::read_string);
}

// One malformed list fails the whole document: TRY returns its error at once, and the projects
// read so far are dropped.
Result<SessionSidebarOrder> read_sidebar_order(const Json& value) {
    if (!value.is_object()) return Err(platform::json::invalid_type(value, "a map"));
    SessionSidebarOrder order;
    for (const auto& [project, ids] : value.items()) order[project] = TRY(read_text_list(ids));
    return order;
}

std::string project_key(std::string_view directory) {
    return utils::paths::normalize_project_directory_for_identity(directory).value_or(std::string());
}

// Builds the full list to store from a request that may name only some sessions. The project's
// sessions are sorted as the sidebar orders them now, and those not requested then follow the
// requested ones in that order. With current a, b, c and a request of c, the result is c, a, b.
std::vector<std::string> completed_project_session_order(const std::vector<runtime::Session>& all,
                                                         const std::string& key,
                                                         const std::vector<std::string>& requested,
                                                         const std::vector<std::string>* current) {
    std::vector<runtime::Session> project;
    for (const auto& session : all) {
        if (utils::paths::project_directories_match(session.project_directory, key)) project.push_back(session);
    }
    sort_sessions_by_sidebar_order(project, current);
    std::vector<std::string> ids;
    ids.reserve(project.size());
    for (const auto& session : project) ids.push_back(session.id);
    return merge_ordered_values(requested, ids);
}

} // namespace

// Keeps the first of equal values in the given order and judges equality after trimming: " s1",
// "s2", "s1" gives s1, s2.
std::vector<std::string> unique_non_empty_strings(const std::vector<std::string>& values) {
    std::vector<std::string> kept;
    std::set<std::string, std::less<>> seen;
    for (const auto& value : values) {
        const auto trimmed = utils::text::trim(value);
        if (trimmed.empty() || seen.contains(trimmed)) continue;
        seen.emplace(trimmed);
        kept.emplace_back(trimmed);
    }
    return kept;
}

std::vector<std::string> unique_project_directories(const std::vector<std::string>& directories) {
    return commands::settings::normalize_project_directories(directories);
}

// Returns the comparable keys, not the texts given, so two spellings of one folder become one
// entry at the place of the first. A text with an empty key is dropped.
std::vector<std::string> comparable_project_directories(const std::vector<std::string>& directories) {
    std::vector<std::string> kept;
    std::set<std::string, std::less<>> seen;
    for (const auto& directory : directories) {
        auto key = files::comparable_project_directory(directory);
        if (key.empty() || !seen.insert(key).second) continue;
        kept.push_back(std::move(key));
    }
    return kept;
}

// The first list decides the order and the second only adds what is missing: c, a merged with a,
// b, c, d gives c, a, b, d. Duplicates within first would stay, so the callers here pass a list
// already made unique.
std::vector<std::string> merge_ordered_values(std::vector<std::string> first, const std::vector<std::string>& second) {
    std::set<std::string, std::less<>> present(first.begin(), first.end());
    for (const auto& value : second) {
        if (present.insert(value).second) first.push_back(value);
    }
    return first;
}

namespace {

// An exact key wins over any other match. Failing that, the keys are compared as directories one
// by one, so an entry stored under another spelling is still found.
SessionSidebarOrder::iterator find_project(SessionSidebarOrder& order, std::string_view directory) {
    auto exact = order.find(std::string(directory));
    if (exact != order.end()) return exact;
    return std::find_if(order.begin(), order.end(), [&](const auto& entry) {
        return utils::paths::project_directories_match(entry.first, directory);
    });
}

} // namespace

const std::vector<std::string>* sidebar_order_for_project(const SessionSidebarOrder& order, std::string_view directory) {
    // The const_cast lets the const lookup share find_project; nothing is changed through it, and
    // the result goes out as a pointer to const. That pointer holds only while the entry stays in
    // order.
    auto found = find_project(const_cast<SessionSidebarOrder&>(order), directory);
    return found == order.end() ? nullptr : &found->second;
}

std::optional<std::vector<std::string>> remove_sidebar_order_for_project(SessionSidebarOrder& order,
                                                                         std::string_view directory) {
    auto found = find_project(order, directory);
    if (found == order.end()) return std::nullopt;
    auto removed = std::move(found->second);
    order.erase(found);
    return removed;
}

// Brings the order to the form that loading and saving promise: normalised keys, and lists that
// are unique and not empty. An empty list means the same as no entry, so its project is dropped.
// When two keys normalise alike, the one visited later replaces the earlier; their lists are not
// merged.
SessionSidebarOrder sanitize_session_sidebar_order(SessionSidebarOrder order) {
    SessionSidebarOrder clean;
    for (auto& [project, ids] : order) {
        auto key = utils::paths::normalize_project_directory_for_identity(project);
        if (!key) continue;
        auto kept = unique_non_empty_strings(ids);
        if (kept.empty()) continue;
        clean[std::move(*key)] = std::move(kept);
    }
    return clean;
}

// The operands are swapped for the two times, so the later time sorts first. The id is compared
// the usual way round and settles equal times, which keeps the order the same from one call to the
// next.
std::strong_ordering compare_sessions_by_activity(const runtime::Session& a, const runtime::Session& b) {
    if (auto by_update = b.updated_at <=> a.updated_at; by_update != 0) return by_update;
    if (auto by_creation = b.created_at <=> a.created_at; by_creation != 0) return by_creation;
    return a.id <=> b.id;
}

// Listed sessions take the order of session_ids. Those not listed come before them, by activity
// among themselves, so a session made after the last reorder shows at the top: with ids s1, s2 and
// sessions s2, s3, s1 the result is s3, s1, s2. A null or empty list sorts everything by activity.
void sort_sessions_by_sidebar_order(std::vector<runtime::Session>& sessions,
                                    const std::vector<std::string>* session_ids) {
    const auto by_activity = [](const runtime::Session& a, const runtime::Session& b) {
        return compare_sessions_by_activity(a, b) < 0;
    };
    if (session_ids == nullptr || session_ids->empty()) {
        std::stable_sort(sessions.begin(), sessions.end(), by_activity);
        return;
    }
    // The keys are views into session_ids, which must not change while the map is in use. An id
    // listed twice takes its last position.
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < session_ids->size(); ++i) position[(*session_ids)[i]] = i;
    std::stable_sort(sessions.begin(), sessions.end(), [&](const runtime::Session& a, const runtime::Session& b) {
        const auto pa = position.find(a.id);
        const auto pb = position.find(b.id);
        const bool listed_a = pa != position.end();
        const bool listed_b = pb != position.end();
        if (listed_a && listed_b) return pa->second < pb->second;
        if (listed_a != listed_b) return listed_b;
        return by_activity(a, b);
    });
}

// A setting that is not stored is an empty order, but text that cannot be read is an error: a
// reorder then stops before its save and does not overwrite what is stored.
platform::async::Task<std::expected<SessionSidebarOrder, RpcError>> load_session_sidebar_order(AppPtr app) {
    auto stored = co_await read_setting(std::move(app), kSessionSidebarOrderKey);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    if (!*stored) co_return SessionSidebarOrder{};
    auto order = platform::json::read_text(**stored, read_sidebar_order);
    if (!order) co_return std::unexpected(internal_error(fmt::format("Invalid session sidebar order: {}", order.error().detail())));
    co_return sanitize_session_sidebar_order(std::move(*order));
}

// Cleans again because a caller may have changed the order since loading it.
platform::async::Task<std::expected<void, RpcError>> save_session_sidebar_order(AppPtr app, SessionSidebarOrder order) {
    Json document = Json::object();
    for (auto& [project, ids] : sanitize_session_sidebar_order(std::move(order))) document[project] = std::move(ids);
    co_return co_await write_setting(std::move(app), kSessionSidebarOrderKey, document.dump());
}

platform::async::Task<std::expected<std::vector<std::string>, RpcError>> load_project_directory_history(AppPtr app) {
    auto stored = co_await read_setting(std::move(app), kProjectDirectoryHistoryKey);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    if (!*stored) co_return std::vector<std::string>{};
    auto history = platform::json::read_text(**stored, read_text_list);
    if (!history) {
        co_return std::unexpected(
            internal_error(fmt::format("Invalid project directory history: {}", history.error().detail())));
    }
    // Over-long entries go before anything else reads them.
    co_return commands::settings::bounded_project_directory_history(
        unique_project_directories(commands::settings::bounded_project_directory_history(std::move(*history))));
}

platform::async::Task<std::expected<void, RpcError>> save_project_directory_history(
    AppPtr app, std::vector<std::string> directories) {
    // The bound runs before the texts are turned into keys and once more after, since the keys are
    // new texts that have not passed it.
    const Json document = commands::settings::bounded_project_directory_history(
        comparable_project_directories(commands::settings::bounded_project_directory_history(std::move(directories))));
    co_return co_await write_setting(std::move(app), kProjectDirectoryHistoryKey, document.dump());
}

// Moves the named projects to the front: with a history of /a, /b, /c, a request of /c stores /c,
// /a, /b. One unknown folder refuses the whole request, and nothing is written.
platform::async::Task<DispatchResult> handle_session_reorder_projects(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<SessionProjectOrderRpcParams>(std::move(params), "session.reorderProjects");
    if (!request) co_return std::unexpected(std::move(request).error());
    constexpr auto kMaxEntries = commands::settings::kMaxProjectDirectoryHistoryEntries;
    // Both size checks come before the texts are normalised and before the lock is taken, so an
    // oversized request does not hold up other writers.
    if (request->project_directories.size() > kMaxEntries)
        co_return std::unexpected(
            RpcError::invalid_params(fmt::format("projectDirectories must hold at most {} entries", kMaxEntries)));
    // A text longer than a path names no folder the desktop knows.
    for (const auto& directory : request->project_directories)
        if (directory.size() > commands::settings::kMaxProjectDirectoryBytes)
            co_return std::unexpected(RpcError::invalid_params(std::string(files::kUnknownProject)));
    auto requested = comparable_project_directories(request->project_directories);
    // The desktop page's own write of the history takes the same lock.
    auto guard = co_await db_utils::setting_write_locks::project_directory_history_lock().lock();
    // Read with the lock held, which guard keeps until the coroutine ends. A read before the lock
    // could miss another holder's write, and the save would then undo it.
    auto stored = co_await load_project_directory_history(app);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    // Only what the desktop knows is reordered: an entry of the history or a
    // folder holding a stored session. A phone makes no folder a project.
    auto known = co_await platform::async::spawn_blocking(
        [app, history = *stored] { return files::desktop_known_project_directories(*app, history); });
    if (!known) co_return std::unexpected(RpcError::from_app_error(std::move(known).error()));
    for (const auto& directory : requested) {
        if (!known->contains(files::comparable_project_directory(directory)))
            co_return std::unexpected(RpcError::invalid_params(std::string(files::kUnknownProject)));
    }
    // Stored as "known" compares them: a text with "." and ".." parts that
    // names a known project is that project, and every later check would
    // normalise it again.
    auto order = commands::settings::bounded_project_directory_history(
        comparable_project_directories(merge_ordered_values(std::move(requested), *stored)));
    auto saved = co_await save_project_directory_history(std::move(app), order);
    if (!saved) co_return std::unexpected(std::move(saved).error());
    co_return Json{{"projectDirectories", std::move(order)}};
}

// The checks that need no stored state come first, then lock, load, complete and save; an error
// before the save leaves the setting as it was.
platform::async::Task<DispatchResult> handle_session_reorder_project_sessions(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<SessionProjectSessionsOrderRpcParams>(std::move(params),
                                                                                 "session.reorderProjectSessions");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto directory = params::required_non_blank(std::move(request->project_directory), "projectDirectory");
    if (!directory) co_return std::unexpected(std::move(directory).error());
    const auto key = project_key(*directory);
    const auto requested = unique_non_empty_strings(request->session_ids);

    auto guard = co_await db_utils::setting_write_locks::session_sidebar_order_lock().lock();
    auto order = co_await load_session_sidebar_order(app);
    if (!order) co_return std::unexpected(std::move(order).error());
    const auto* current_list = sidebar_order_for_project(*order, key);
    std::optional<std::vector<std::string>> current;
    // Copied because current_list points into order, which is changed further down.
    if (current_list != nullptr) current = *current_list;

    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return std::unexpected(RpcError::from_app_error(db_utils::database_not_ready()));
    // Sessions of all projects are loaded because the project's own are picked by comparing
    // directories, which also finds those stored under another spelling.
    auto all = co_await platform::async::spawn_blocking([sessions] { return sessions->get_all_sessions(); });
    if (!all) co_return std::unexpected(RpcError::from_app_error(std::move(all).error()));
    auto completed = completed_project_session_order(*all, key, requested, current ? &*current : nullptr);

    // Removed before the new list goes in: the old entry may stand under another spelling, and
    // assigning to key alone would leave both.
    remove_sidebar_order_for_project(*order, key);
    // An empty request returns the project to activity order.
    if (!requested.empty()) (*order)[key] = std::move(completed);
    auto saved = co_await save_session_sidebar_order(std::move(app), std::move(*order));
    if (!saved) co_return std::unexpected(std::move(saved).error());
    co_return Json{{"saved", true}};
}

} // namespace tovalo::remote_api::handlers::session

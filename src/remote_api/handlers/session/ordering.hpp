// The two stored orderings the session lists follow: the session order of
// each project ("ui.session_sidebar_order.v1") and the order of the projects
// ("global.project_directory_history"). The desktop page writes both too, so
// every load cleans what it reads; a change loads, edits and saves the whole
// document under that document's write lock, which the page's own write takes
// as well, so neither side loses the other's change.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "runtime/session.hpp"

#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovalo::remote_api::handlers::session {

using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using SessionSidebarOrder = std::unordered_map<std::string, std::vector<std::string>>;

// ---- list helpers ----

// Trimmed, blanks dropped, first occurrence kept.
std::vector<std::string> unique_non_empty_strings(const std::vector<std::string>& values);
// In identity form, blanks dropped, first occurrence kept.
std::vector<std::string> unique_project_directories(const std::vector<std::string>& directories);
// In the comparable form of the known-project checks, blanks dropped, first occurrence kept.
std::vector<std::string> comparable_project_directories(const std::vector<std::string>& directories);
// `first` as given, then what of `second` is not in it yet.
std::vector<std::string> merge_ordered_values(std::vector<std::string> first, const std::vector<std::string>& second);
// The list stored under the directory exactly, else under a key naming the same project.
const std::vector<std::string>* sidebar_order_for_project(const SessionSidebarOrder& order, std::string_view directory);
std::optional<std::vector<std::string>> remove_sidebar_order_for_project(SessionSidebarOrder& order,
                                                                         std::string_view directory);
// Keys in identity form, ids cleaned, empty entries dropped.
SessionSidebarOrder sanitize_session_sidebar_order(SessionSidebarOrder order);

// ---- orderings ----

// updatedAt, then createdAt, both descending; then id ascending, bytewise.
std::strong_ordering compare_sessions_by_activity(const runtime::Session& a, const runtime::Session& b);
// Unlisted sessions first by activity, then the listed ones in the list's order.
void sort_sessions_by_sidebar_order(std::vector<runtime::Session>& sessions,
                                    const std::vector<std::string>* session_ids);

// ---- stored settings ----
// A stored value of the wrong shape is -32603 "Invalid session sidebar order:
// {}" / "Invalid project directory history: {}"; store failures are converted.

platform::async::Task<std::expected<SessionSidebarOrder, RpcError>> load_session_sidebar_order(AppPtr app);
platform::async::Task<std::expected<void, RpcError>> save_session_sidebar_order(AppPtr app, SessionSidebarOrder order);
platform::async::Task<std::expected<std::vector<std::string>, RpcError>> load_project_directory_history(AppPtr app);
platform::async::Task<std::expected<void, RpcError>> save_project_directory_history(AppPtr app,
                                                                                     std::vector<std::string> directories);

// ---- handlers ----

platform::async::Task<DispatchResult> handle_session_reorder_projects(AppPtr app, nlohmann::json params);
platform::async::Task<DispatchResult> handle_session_reorder_project_sessions(AppPtr app, nlohmann::json params);

} // namespace tovalo::remote_api::handlers::session

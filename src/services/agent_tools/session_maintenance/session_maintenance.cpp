#include "services/agent_tools/session_maintenance/session_maintenance.hpp"

#include "chat/context_usage/context_usage.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "runtime/session.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/tool_calls/arguments.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"
#include "utils/content/hashing.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace tovalo::services::agent_tools::session_maintenance {

namespace {

using nlohmann::json;

inline constexpr std::string_view kListSelect =
    "SELECT s.id AS id, s.name AS name, s.chat_agent AS chat_agent, s.project_directory AS project_directory, "
    "s.project_hash AS project_hash, s.updated_at AS updated_at, p.active_session_id AS active_session_id, "
    "c.codex_thread_id AS codex_thread_id, claude.native_session_id AS claude_session_id, "
    "(SELECT COUNT(*) FROM codex_session_links links WHERE links.base_session_id = s.id) AS codex_link_count "
    "FROM sessions s "
    "LEFT JOIN project_workspace_state p ON p.project_hash = s.project_hash "
    "LEFT JOIN codex_session_links c ON c.app_session_id = s.id "
    "LEFT JOIN claude_sessions claude ON claude.app_session_id = s.id";

AppError row_error(const AppError& e) { return AppError::database_error(platform::sql::error_text(e)); }

Result<std::string> row_string(const platform::sql::Row& row, std::string_view column) {
    auto value = row.text(column);
    if (!value) return Err(row_error(value.error()));
    return std::move(*value);
}

Result<std::optional<std::string>> row_optional_string(const platform::sql::Row& row, std::string_view column) {
    auto value = row.optional_text(column);
    if (!value) return Err(row_error(value.error()));
    return std::move(*value);
}

Result<std::int64_t> row_i64(const platform::sql::Row& row, std::string_view column) {
    auto value = row.i64(column);
    if (!value) return Err(row_error(value.error()));
    return *value;
}

std::string join_lines(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

std::string guide(platform::sql::Pool* pool) {
    std::string path = "(unknown)";
    if (pool) {
        auto rows = pool->query("PRAGMA database_list;");
        if (rows && !rows->empty()) {
            if (auto file = rows->front().optional_text("file"); file && *file) path = **file;
        }
    }
    const std::vector<std::string> lines = {
        "Tovalo session maintenance guide",
        fmt::format("- SQLite database: {}", path),
        "- Tovalo sessions table: sessions",
        "- Project active session table: project_workspace_state",
        "- Codex session link table: codex_session_links",
        "- Claude session link table: claude_sessions",
        "",
        "Canonical mapping",
        "- sessions.id is the base Tovalo session id.",
        "- codex_session_links.app_session_id is the visible app session id or alias used by chat.",
        "- codex_session_links.base_session_id points back to sessions.id.",
        "- codex_session_links.codex_thread_id is the durable Codex thread identifier.",
        "- claude_sessions maps app_session_id to Claude's native_session_id.",
        "",
        "This tool is read-only. Use manage_sessions to create, rename, duplicate, or delete sessions. Use "
        "send_session_message to give another session a task.",
    };
    return join_lines(lines);
}

Result<std::string> list_sessions(platform::sql::Pool& pool, const MaintenanceRequest& request) {
    Result<std::vector<platform::sql::Row>> rows = std::vector<platform::sql::Row>{};
    if (request.project_directory) {
        rows = pool.query(session_list_sql("WHERE s.project_hash = $1 ORDER BY s.updated_at DESC, s.created_at DESC, "
                                           "s.id ASC LIMIT $2"),
                          {utils::content::hash_string(*request.project_directory), request.limit});
    } else {
        rows = pool.query(session_list_sql("ORDER BY s.updated_at DESC, s.created_at DESC, s.id ASC LIMIT $1"),
                          {request.limit});
    }
    if (!rows) return Err(platform::sql::database_error("Failed to list sessions", rows.error()));
    std::vector<std::string> lines = {fmt::format("Tovalo sessions ({} shown)", rows->size())};
    if (request.project_directory) lines.push_back(fmt::format("Project filter: {}", *request.project_directory));
    for (const auto& row : *rows) {
        if (auto appended = append_session_row(lines, row); !appended) return Err(std::move(appended).error());
    }
    return join_lines(lines);
}

Result<std::string> resolve_session(const platform::shell::AppHandle& app, platform::sql::Pool& pool,
                                    const std::string& calling_session_id, const MaintenanceRequest& request) {
    const std::string app_session_id = request.target_app_session_id.value_or(calling_session_id);
    const std::string base_id =
        request.target_session_id.value_or(std::string(utils::sessions::base_session_id(app_session_id)));
    auto sessions = session_repo(app);
    auto settings = settings_repo(app);
    if (!sessions || !settings) return Err(AppError::internal_error("The session repositories are not registered."));
    auto session = sessions->get_session_by_id(base_id);
    if (!session) return Err(std::move(session).error());
    auto direct = settings->get_codex_session_link(app_session_id);
    if (!direct) return Err(std::move(direct).error());
    std::optional<db_utils::CodexSessionLink> base_link;
    if (app_session_id != base_id) {
        auto found = settings->get_codex_session_link(base_id);
        if (!found) return Err(std::move(found).error());
        base_link = std::move(*found);
    }
    auto claude = pool.query_optional("SELECT native_session_id FROM claude_sessions WHERE app_session_id = ?",
                                      {base_id});
    if (!claude) return Err(platform::sql::database_error("Failed to read the Claude session", claude.error()));
    std::optional<std::string> claude_id;
    if (*claude) {
        auto native = (*claude)->text("native_session_id");
        if (!native) return Err(row_error(native.error()));
        claude_id = std::move(*native);
    }

    std::vector<std::string> lines = {"Resolved Tovalo session", fmt::format("appSessionId: {}", app_session_id),
                                      fmt::format("baseSessionId: {}", base_id)};
    if (*session) {
        append_session(lines, **session);
    } else {
        lines.emplace_back("session: not found");
    }
    append_link(lines, "directLink", *direct);
    append_link(lines, "baseLink", base_link);
    if (claude_id) lines.push_back(fmt::format("claudeSessionId: {}", *claude_id));
    return join_lines(lines);
}

} // namespace

std::shared_ptr<db_utils::SessionRepository> session_repo(const platform::shell::AppHandle& app) {
    return app.try_state<db_utils::SessionRepository>();
}

std::shared_ptr<db_utils::SettingsRepository> settings_repo(const platform::shell::AppHandle& app) {
    return app.try_state<db_utils::SettingsRepository>();
}

json tool_spec() {
    std::string description =
        "- tovalo.maintain_sessions: inspect Tovalo session and project state stored in appdata. Use it to find "
        "Tovalo sessions and resolve app session links.\n\nSession maintenance constraints:\n- This is not an "
        "arbitrary SQL tool. Use only the supported read actions.\n- Supported actions: guide, listSessions, "
        "resolveSession.\n- This tool is read-only. Use manage_sessions to create, rename, duplicate, or delete "
        "sessions.\n- resolveSession without a target resolves the current session.";
    json schema = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"action"}},
        {"properties",
         {{"action",
           {{"type", "string"},
            {"enum", {"guide", "listSessions", "resolveSession"}},
            {"description", "Read-only maintenance action to perform."}}},
          {"projectDirectory", string_property("Project directory to list or filter Tovalo sessions.")},
          {"targetSessionId",
           string_property("Tovalo base session id to inspect. Omit on resolveSession to inspect the current session.")},
          {"targetAppSessionId", string_property("Tovalo app session id. Omit to use the current session.")},
          {"limit",
           {{"type", "number"},
            {"description", "Maximum number of rows to return for list actions. Default 25, max 200."}}}}},
    };
    return ToolDeclaration{std::string(kToolName), std::move(description), std::move(schema)}.to_json();
}

std::expected<MaintenanceRequest, std::string> parse_request(const json& arguments) {
    auto action = required_string(arguments, "action");
    if (!action) return std::unexpected(std::move(action).error());
    if (*action != "guide" && *action != "listSessions" && *action != "resolveSession") {
        return std::unexpected(fmt::format("Unsupported session maintenance action: {}.", *action));
    }
    MaintenanceRequest request;
    request.action = std::move(*action);
    if (auto directory = trimmed_string(arguments, "projectDirectory")) {
        auto bounded = bounded_string(*directory, "projectDirectory", kMaxProjectDirectoryChars);
        if (!bounded) return std::unexpected(std::move(bounded).error());
        request.project_directory = std::move(*bounded);
    }
    request.target_session_id = trimmed_string(arguments, "targetSessionId");
    request.target_app_session_id = trimmed_string(arguments, "targetAppSessionId");
    if (arguments.is_object()) {
        if (auto it = arguments.find("limit"); it != arguments.end()) {
            std::uint64_t limit = 0;
            if (it->is_number_unsigned()) {
                limit = it->get<std::uint64_t>();
            } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
                limit = static_cast<std::uint64_t>(it->get<std::int64_t>());
            } else {
                return std::unexpected(std::string("limit must be a positive integer."));
            }
            if (limit < 1 || limit > kMaxLimit) {
                return std::unexpected(fmt::format("limit must be between 1 and {}.", kMaxLimit));
            }
            request.limit = static_cast<std::uint32_t>(limit);
        }
    }
    return request;
}

std::string session_list_sql(std::string_view tail) { return fmt::format("{} {}", kListSelect, tail); }

Result<void> append_session_row(std::vector<std::string>& lines, const platform::sql::Row& row) {
    auto id = row_string(row, "id");
    if (!id) return Err(std::move(id).error());
    auto name = row_string(row, "name");
    if (!name) return Err(std::move(name).error());
    auto agent = row_string(row, "chat_agent");
    if (!agent) return Err(std::move(agent).error());
    auto directory = row_string(row, "project_directory");
    if (!directory) return Err(std::move(directory).error());
    auto hash = row_string(row, "project_hash");
    if (!hash) return Err(std::move(hash).error());
    auto updated = row_i64(row, "updated_at");
    if (!updated) return Err(std::move(updated).error());
    auto active = row_optional_string(row, "active_session_id");
    if (!active) return Err(std::move(active).error());
    auto thread = row_optional_string(row, "codex_thread_id");
    if (!thread) return Err(std::move(thread).error());
    auto claude = row_optional_string(row, "claude_session_id");
    if (!claude) return Err(std::move(claude).error());
    auto links = row_i64(row, "codex_link_count");
    if (!links) return Err(std::move(links).error());

    lines.push_back(fmt::format("- {}{}", *id, *active && **active == *id ? " [active]" : ""));
    lines.push_back(fmt::format("  name: {}", *name));
    lines.push_back(fmt::format("  agent: {}", *agent));
    lines.push_back(fmt::format("  projectDirectory: {}", *directory));
    lines.push_back(fmt::format("  projectHash: {}", *hash));
    lines.push_back(fmt::format("  updatedAt: {}", *updated));
    lines.push_back(fmt::format("  codexLinksForBaseSession: {}", *links));
    if (*thread) lines.push_back(fmt::format("  directCodexThreadId: {}", **thread));
    if (*claude) lines.push_back(fmt::format("  claudeSessionId: {}", **claude));
    return {};
}

void append_session(std::vector<std::string>& lines, const runtime::Session& session) {
    lines.emplace_back("session: found");
    lines.push_back(fmt::format("  id: {}", session.id));
    lines.push_back(fmt::format("  name: {}", session.name));
    lines.push_back(fmt::format("  agent: {}", session.agent == runtime::ChatAgent::Claude ? "claude" : "codex"));
    lines.push_back(fmt::format("  projectDirectory: {}", session.project_directory));
    lines.push_back(fmt::format("  projectHash: {}", session.project_hash));
    lines.push_back(fmt::format("  updatedAt: {}", session.updated_at));
}

void append_link(std::vector<std::string>& lines, std::string_view label,
                 const std::optional<db_utils::CodexSessionLink>& link) {
    lines.push_back(fmt::format("{}: {}", label, link ? "found" : "none"));
    if (link) lines.push_back(fmt::format("  codexThreadId: {}", link->codex_thread_id));
}

platform::async::Task<Result<std::string>> run_request(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::string calling_session_id, MaintenanceRequest request) {
    co_return co_await platform::async::spawn_blocking([app, calling_session_id = std::move(calling_session_id),
                                                        request = std::move(request)]() -> Result<std::string> {
        auto pool = chat::context_usage::pool(*app);
        if (request.action == "guide") return guide(pool ? pool->get() : nullptr);
        if (!pool) return Err(std::move(pool).error());
        if (request.action == "listSessions") return list_sessions(**pool, request);
        return resolve_session(*app, **pool, calling_session_id, request);
    });
}

platform::async::Task<Result<json>> handle_tool_call(json request_id, json arguments,
                                                     const route::AppToolRouting& routing) {
    auto request = parse_request(arguments);
    if (!request) co_return tool_error_response(std::move(request_id), std::move(request).error());
    auto route = co_await routing.resolve();
    if (!route) co_return tool_error_response(std::move(request_id), std::move(route).error());
    auto app = required_app_handle();
    if (!app) co_return tool_error_response(std::move(request_id), app.error().to_string());
    auto answer = co_await run_request(std::move(*app), std::move(route->session_id), std::move(*request));
    if (!answer) co_return tool_error_response(std::move(request_id), answer.error().to_string());
    co_return tool_success_response(std::move(request_id), std::move(*answer));
}

} // namespace tovalo::services::agent_tools::session_maintenance

/*
 * Turns one JSON tool call into a session action and the outcome into a reply envelope.
 * handle_tool_call decodes the arguments first, so a malformed call is answered before routing or
 * the app handle is asked for. run_request then loads the calling session and branches on the
 * decoded variant to the session commands. Deletion takes a longer path, which holds the workspace
 * run lock over its check and the delete itself. Failures travel as plain strings from the
 * decoding and as AppError from the commands, and handle_tool_call turns both into error text for
 * the agent.
 */
#include "services/agent_tools/session_management/session_management.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "chat/session_workspace_run_lock.hpp"
#include "commands/project/sessions/duplication/duplication.hpp"
#include "commands/project/sessions/lifecycle/agent_tool_sessions.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/session_maintenance/session_maintenance.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>

namespace tovalo::services::agent_tools::session_management {

namespace {

using nlohmann::json;

// Wraps decoding failures only. A blank string, half a workspace or a relative path is reported by
// parse without this prefix.
inline constexpr std::string_view kInvalidRequest = "Invalid session management request: {}";
inline constexpr std::string_view kBothWorkspaceMembers =
    "Set both projectDirectory and projectRootDirectory, or omit both to use the current session's workspace.";
inline constexpr std::string_view kAbsolutePaths = "Project directories must be absolute paths.";

// Names a JSON value for an error message, with the value itself for booleans, numbers and
// strings: 5 gives "integer `5`", [5] gives just "sequence". A string is put in as it stands,
// without JSON escaping.
std::string json_kind(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string: return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
    }
}

// Words the choices by their count: `a`, then `a` or `b`, and from three on "one of `a`, `b`,
// `c`". The order of `names` is the order the agent reads.
std::string expected_list(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string list;
    for (const auto& name : names) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", name);
    return "one of " + list;
}

// The bare std::unexpected converts to an std::expected of whatever value type, so decode_members
// and parse can both return it directly. The description goes in as an argument, so braces in text
// sent by the agent are not taken as format fields.
std::unexpected<std::string> invalid(std::string description) {
    return std::unexpected(fmt::format(fmt::runtime(kInvalidRequest), description));
}

// The members of one action, "action" excluded, with the required ones.
struct Members {
    // Both spans view the constexpr arrays below, which live as long as the program, so a Members
    // can be returned and copied freely.
    std::span<const std::string_view> allowed;
    std::span<const std::string_view> required;
};

constexpr std::array<std::string_view, 4> kActions = {"create", "rename", "duplicate", "delete"};
constexpr std::array<std::string_view, 4> kCreateMembers = {"name", "agent", "projectDirectory",
                                                            "projectRootDirectory"};
constexpr std::array<std::string_view, 1> kCreateRequired = {"name"};
constexpr std::array<std::string_view, 2> kRenameMembers = {"targetSessionId", "name"};
constexpr std::array<std::string_view, 1> kTargetMembers = {"targetSessionId"};
constexpr std::array<std::string_view, 2> kAgents = {"codex", "claude"};

// An action that matches no branch gets the members of delete, so the caller must have checked it
// against kActions first, as parse does. Duplicate shares the allowed members of rename but
// requires only the target, which makes its name optional.
Members members_of(std::string_view action) {
    if (action == "create") return {kCreateMembers, kCreateRequired};
    if (action == "rename") return {kRenameMembers, kRenameMembers};
    if (action == "duplicate") return {kRenameMembers, kTargetMembers};
    return {kTargetMembers, kTargetMembers};
}

// Decodes the members of `action`: only its own members, each a string.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> decode_members(const json& arguments,
                                                                                           std::string_view action) {
    const auto members = members_of(action);
    std::map<std::string, std::string, std::less<>> values;
    // The object iterates in key order, so with several bad members the alphabetically first is
    // the one reported. An explicit null is not a string and is refused even for an optional
    // member; leaving the member out is the way to get the default.
    for (const auto& [key, value] : arguments.items()) {
        if (key == "action") continue;
        if (std::find(members.allowed.begin(), members.allowed.end(), key) == members.allowed.end()) {
            std::vector<std::string_view> expected(members.allowed.begin(), members.allowed.end());
            // "action" is not in the member lists but is legal in each call, so it is added for
            // the message. A stray member in a delete call is told "expected `action` or
            // `targetSessionId`".
            expected.insert(expected.begin(), "action");
            return invalid(fmt::format("unknown field `{}`, expected {}", key, expected_list(expected)));
        }
        if (!value.is_string()) {
            return invalid(fmt::format("invalid type: {}, expected a string at `{}`", json_kind(value), key));
        }
        values.emplace(key, value.get<std::string>());
    }
    // Runs after the loop, so an unknown or mistyped member is reported ahead of a missing one.
    // Passing this check is what lets parse dereference take() for required members without
    // testing it.
    for (const auto& required : members.required) {
        if (!values.contains(required)) return invalid(fmt::format("missing field `{}`", required));
    }
    return values;
}

// Moves the value out but leaves its key in the map, so a second take of the same key would find a
// moved-from string instead of nullopt. Take each key once.
std::optional<std::string> take(std::map<std::string, std::string, std::less<>>& values, std::string_view key) {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return std::move(it->second);
}

// Runs synchronously on the calling thread; coroutines here go through read_session, which moves
// the work to a blocking thread.
Result<runtime::Session> require_session(const std::shared_ptr<platform::shell::AppHandle>& app,
                                         const std::string& id) {
    auto sessions = session_maintenance::session_repo(*app);
    if (!sessions) return Err(AppError::internal_error("The session repository is not registered."));
    return sessions->require_session(id);
}

// The handle and the id are taken by value and moved into the closure, so the blocking work owns
// what it uses and does not depend on the caller's variables.
platform::async::Task<Result<runtime::Session>> read_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string id) {
    co_return co_await platform::async::spawn_blocking(
        [app = std::move(app), id = std::move(id)] { return require_session(app, id); });
}

platform::async::Task<Result<std::string>> delete_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string calling_session_id, std::string target) {
    // The guard lives until the coroutine ends, so listing the active runs, checking them and
    // deleting the session all happen under one lock. Releasing it earlier would let the list go
    // stale before the delete.
    auto guard = co_await chat::lock_session_workspace_run();
    std::vector<std::string> running;
    for (auto& run : chat::runs::registry::list_active_chat_runs()) running.push_back(std::move(run.app_session_id));
    if (auto allowed = validate_deletion(target, calling_session_id, running); !allowed) {
        co_return Err(std::move(allowed).error());
    }
    // Read before the delete because the receipt describes the session, which can't be looked up
    // afterwards. An id the repository rejects also ends the call here, before the delete command
    // is reached.
    auto session = co_await read_session(app, target);
    if (!session) co_return Err(std::move(session).error());
    auto deleted = co_await commands::project::sessions::agent_tool_session_lifecycle()->delete_session_command(app, target);
    if (!deleted) co_return Err(std::move(deleted).error());
    co_return session_receipt("Deleted", *session);
}

} // namespace

namespace request {

// The trimmed text is copied into a new string before the assignment, because the trimmed view
// points into `value` itself.
std::expected<void, std::string> clean_string(std::string& value, std::string_view name) {
    value = std::string(utils::text::trim(value));
    if (value.empty()) return std::unexpected(fmt::format("{} must not be blank.", name));
    return {};
}

std::expected<SessionManagementRequest, std::string> parse(const json& arguments) {
    // Checked first so that a call without an object gets its own message: [] ends in "invalid
    // type: sequence, expected internally tagged enum SessionManagementRequest".
    if (!arguments.is_object()) {
        return invalid(
            fmt::format("invalid type: {}, expected internally tagged enum SessionManagementRequest", json_kind(arguments)));
    }
    auto action_member = arguments.find("action");
    if (action_member == arguments.end()) return invalid("missing field `action`");
    if (!action_member->is_string()) {
        return invalid(fmt::format("invalid type: {}, expected variant identifier", json_kind(*action_member)));
    }
    const auto& action = action_member->get_ref<const std::string&>();
    // From here on `action` is one of the four names, compared exactly and with case. Both
    // members_of and the final return of this function rely on that.
    if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
        return invalid(fmt::format("unknown variant `{}`, expected {}", action, expected_list(kActions)));
    }
    auto values = decode_members(arguments, action);
    if (!values) return std::unexpected(std::move(values).error());

    if (action == "create") {
        Create create;
        create.name = *take(*values, "name");
        // The agent is matched before the name is cleaned, so a call with both a blank name and an
        // unknown agent reports the agent. The agent is not trimmed: " codex" is an unknown
        // variant.
        if (auto agent = take(*values, "agent")) {
            if (*agent == "codex") {
                create.agent = runtime::ChatAgent::Codex;
            } else if (*agent == "claude") {
                create.agent = runtime::ChatAgent::Claude;
            } else {
                return invalid(fmt::format("unknown variant `{}`, expected {}", *agent, expected_list(kAgents)));
            }
        }
        if (auto cleaned = clean_string(create.name, "name"); !cleaned) return std::unexpected(cleaned.error());
        auto directory = take(*values, "projectDirectory");
        auto root = take(*values, "projectRootDirectory");
        // One directory without the other is refused rather than completed from the calling
        // session, which could pair directories of two different projects. Past this line, testing
        // `directory` also answers for `root`.
        if (directory.has_value() != root.has_value()) return std::unexpected(std::string(kBothWorkspaceMembers));
        if (directory) {
            if (auto cleaned = clean_string(*directory, "projectDirectory"); !cleaned) {
                return std::unexpected(cleaned.error());
            }
            if (auto cleaned = clean_string(*root, "projectRootDirectory"); !cleaned) {
                return std::unexpected(cleaned.error());
            }
            // Tested after trimming, so " /srv/app" counts as "/srv/app". The test looks at the
            // text of the path only, not at the disk, and follows the platform: "/srv/app" is
            // absolute on POSIX but lacks a drive on Windows.
            if (!std::filesystem::path(*directory).is_absolute() || !std::filesystem::path(*root).is_absolute()) {
                return std::unexpected(std::string(kAbsolutePaths));
            }
            create.workspace = Workspace{std::move(*directory), std::move(*root)};
        }
        return create;
    }
    // The three remaining actions all require the target, so it is present and take() can be
    // dereferenced.
    std::string target = *take(*values, "targetSessionId");
    if (auto cleaned = clean_string(target, "targetSessionId"); !cleaned) return std::unexpected(cleaned.error());
    if (action == "rename") {
        std::string name = *take(*values, "name");
        if (auto cleaned = clean_string(name, "name"); !cleaned) return std::unexpected(cleaned.error());
        return Rename{std::move(target), std::move(name)};
    }
    if (action == "duplicate") {
        // A missing name stays empty and is left to the duplicate command. A name that is given
        // but blank is an error, not a request for the default.
        auto name = take(*values, "name");
        if (name) {
            if (auto cleaned = clean_string(*name, "name"); !cleaned) return std::unexpected(cleaned.error());
        }
        return Duplicate{std::move(target), std::move(name)};
    }
    // Only delete is left here. A new entry in kActions needs its own branch above, or it would be
    // decoded as a deletion.
    return Delete{std::move(target)};
}

// Builds the request without touching storage. Name, agent and workspace are expected to come from
// parse already cleaned, as nothing is checked again here.
runtime::CreateSessionRequest creation_request(const runtime::Session& caller, std::string name,
                                               std::optional<runtime::ChatAgent> agent,
                                               std::optional<Workspace> workspace) {
    runtime::CreateSessionRequest created;
    created.agent = agent.value_or(caller.agent);
    created.name = std::move(name);
    // The two directories are replaced or inherited together, so a new session never mixes the
    // caller's root with another project's directory.
    if (workspace) {
        created.project_directory = std::move(workspace->project_directory);
        created.project_root_directory = std::move(workspace->project_root_directory);
    } else {
        created.project_directory = caller.project_directory;
        created.project_root_directory = caller.project_root_directory;
    }
    return created;
}

} // namespace request

json tool_spec() {
    std::string description =
        "Create, rename, duplicate, or delete Tovalo sessions through the desktop. Use maintain_sessions to find "
        "session IDs. Create requires name; agent and the workspace default to the calling session. To use another "
        "workspace, supply both projectDirectory and projectRootDirectory as absolute paths to existing directories. "
        "Rename requires targetSessionId and name. Duplicate requires targetSessionId and accepts an optional name; it "
        "copies settings into a new session with an empty conversation. Delete requires targetSessionId and removes "
        "the session and its app data; the calling session and sessions with active runs cannot be deleted. Use base "
        "Tovalo session IDs, not agent thread IDs or app aliases. Create and duplicate return the new session ID but "
        "do not start work. Use send_session_message with that ID to give the session its task. These actions do not "
        "switch the user's selected session.";
    // Only "action" is required in the schema, since which other members are needed depends on the
    // action; decode_members enforces that part. The action and agent names and the property names
    // repeat the arrays at the top and must be changed together with them.
    json schema = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"action"}},
        {"properties",
         {{"action", {{"type", "string"}, {"enum", {"create", "rename", "duplicate", "delete"}}}},
          {"targetSessionId", string_property("Existing base Tovalo session ID. Required for rename, duplicate, and delete.")},
          {"name", string_property("Session name. Required for create and rename; optional for duplicate.")},
          {"agent",
           {{"type", "string"},
            {"enum", {"codex", "claude"}},
            {"description", "Agent for create. Defaults to the calling session's agent."}}},
          {"projectDirectory", string_property("Existing workspace directory for create. Supply with projectRootDirectory.")},
          {"projectRootDirectory", string_property("Existing project root for create. Supply with projectDirectory.")}}},
    };
    return ToolDeclaration{std::string(kToolName), std::move(description), std::move(schema)}.to_json();
}

// Judges only the ids it is given and looks nothing up, so its answer is as fresh as the list of
// runs; delete_session gathers that list under the lock.
Result<void> validate_deletion(std::string_view target_session_id, std::string_view calling_session_id,
                               std::span<const std::string> active_run_session_ids) {
    const auto target = utils::sessions::base_session_id(target_session_id);
    // Testing the caller before the runs matters when the calling session has an active run
    // itself: the agent is then told that it can't delete itself, instead of being told to wait
    // for its own run to finish.
    if (target == utils::sessions::base_session_id(calling_session_id)) {
        return Err(AppError::invalid_argument(std::string(kCannotDeleteItself)));
    }
    for (const auto& running : active_run_session_ids) {
        if (utils::sessions::base_session_id(running) == target) {
            return Err(AppError::invalid_argument(std::string(kActiveRun)));
        }
    }
    return {};
}

// The compact dump escapes line breaks inside a name, so the JSON stays on one line below the
// heading. Any agent other than Claude is written as "codex", so a further ChatAgent value needs a
// case here.
std::string session_receipt(std::string_view verb, const runtime::Session& session) {
    const json described = {
        {"agent", session.agent == runtime::ChatAgent::Claude ? "claude" : "codex"},
        {"name", session.name},
        {"projectDirectory", session.project_directory},
        {"projectRootDirectory", session.project_root_directory},
        {"sessionId", session.id},
    };
    return fmt::format("{} Tovalo session\n{}", verb, described.dump());
}

platform::async::Task<Result<std::string>> run_request(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::string calling_session_id,
                                                       request::SessionManagementRequest request) {
    // Done for each action, although only create uses the caller's settings: a calling session
    // that can't be read stops the request before anything is changed. The id is reduced to its
    // base because the routed one may be an alias.
    auto caller = co_await read_session(app, std::string(utils::sessions::base_session_id(calling_session_id)));
    if (!caller) co_return Err(std::move(caller).error());
    // The pointers from get_if point into `request`, a parameter kept in the coroutine frame, so
    // they stay valid across the awaits below.
    if (auto* create = std::get_if<request::Create>(&request)) {
        auto created = co_await commands::project::sessions::agent_tool_session_lifecycle()->create_session_for_agent_tool(
            app, request::creation_request(*caller, std::move(create->name), create->agent, std::move(create->workspace)));
        if (!created) co_return Err(std::move(created).error());
        co_return session_receipt("Created", *created);
    }
    if (auto* rename = std::get_if<request::Rename>(&request)) {
        // Only the name is moved. The target id is copied because the read that follows needs it
        // again.
        auto renamed = co_await commands::project::sessions::agent_tool_session_lifecycle()->rename_session_command(app, rename->target_session_id,
                                                                                   std::move(rename->name));
        if (!renamed) co_return Err(std::move(renamed).error());
        // The session is read back after the rename so that the receipt shows what is stored, not
        // what was asked for.
        auto session = co_await read_session(app, rename->target_session_id);
        if (!session) co_return Err(std::move(session).error());
        co_return session_receipt("Renamed", *session);
    }
    if (auto* duplicate = std::get_if<request::Duplicate>(&request)) {
        // The result is the new session, so the receipt carries the id of the copy and not that of
        // the source.
        auto copy = co_await commands::project::sessions::duplication::duplicate_session_command(
            app, std::move(duplicate->target_session_id), std::move(duplicate->name));
        if (!copy) co_return Err(std::move(copy).error());
        co_return session_receipt("Duplicated", *copy);
    }
    // Delete is the last alternative. Were the variant given a fifth without a branch above,
    // std::get would throw std::bad_variant_access here.
    auto& deletion = std::get<request::Delete>(request);
    // The calling id is passed on as routed, since validate_deletion reduces both ids to their
    // base itself.
    co_return co_await delete_session(std::move(app), std::move(calling_session_id),
                                      std::move(deletion.target_session_id));
}

platform::async::Task<Result<json>> handle_tool_call(json request_id, json arguments,
                                                     const route::AppToolRouting& routing) {
    // The local variable may share the namespace's name because lookup of a name before :: ignores
    // variables. `arguments` is only read, and the request holds its own strings.
    auto request = request::parse(arguments);
    if (!request) co_return tool_error_response(std::move(request_id), std::move(request).error());
    auto route = co_await routing.resolve();
    if (!route) co_return tool_error_response(std::move(request_id), std::move(route).error());
    auto app = required_app_handle();
    if (!app) co_return tool_error_response(std::move(request_id), app.error().to_string());
    // The session id comes from the resolved route and not from the arguments, so an agent can't
    // name another session as the caller.
    auto receipt = co_await run_request(std::move(*app), std::move(route->session_id), std::move(*request));
    if (!receipt) co_return tool_error_response(std::move(request_id), receipt.error().to_string());
    co_return tool_success_response(std::move(request_id), std::move(*receipt));
}

} // namespace tovalo::services::agent_tools::session_management

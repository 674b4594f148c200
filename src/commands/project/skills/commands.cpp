/*
 * Connects the project skill commands of the interface to the case functions that do the work. A
 * body reads its arguments, refuses paths with a NUL byte, gathers the registry and, where needed,
 * the data folder, runs its case function and turns the result or error text into an IPC answer.
 * Commands that await are coroutines; the two skill file commands are plain functions that answer
 * directly. The registration function at the end binds the command names to these bodies.
 */
#include "commands/project/skills/commands.hpp"

#include "commands/project/skills/cases/direct_skill_roots/direct_skill_roots.hpp"
#include "commands/project/skills/cases/resolve_skill_target_file/resolve_skill_target_file.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/skill_registry/registry.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace tovalo::commands::project::skills {

namespace fs = std::filesystem;
namespace direct = cases::direct_skill_roots;
namespace files = cases::resolve_skill_target_file;
namespace project_dir_cases = cases::project_skill_dir;
using ipc::CommandArgs;
using ipc::CommandContext;
using ipc::IpcAnswer;
using platform::async::Task;

namespace {

using cases::project_skill_dir::to_ordered_json;

constexpr std::string_view kNulInPath = "null bytes not allowed in path";

// A string_view is searched over its full length, so a NUL in the middle is found too. System
// calls that take C strings would end the path there and act on a shorter one than was given.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The converter is chosen by the type of the value. The using-declaration above hides converters
// of the enclosing namespaces from ordinary lookup, so a type from another namespace needs its
// to_ordered_json next to it, where argument-dependent lookup finds it.
template <class T>
IpcAnswer answer_value(const T& value) {
    try {
        return IpcAnswer::resolved_raw(platform::json::dump(to_ordered_json(value)));
    } catch (const std::exception& e) {
        return ipc::answer_string_error(e.what());
    }
}

// A bare string becomes one quoted and escaped JSON text. nlohmann's dump throws on bytes that are
// not valid UTF-8, so a file with such content ends as an error answer instead of an exception
// that leaves the command body.
IpcAnswer answer_text(const std::string& text) {
    try {
        return IpcAnswer::resolved_raw(nlohmann::json(text).dump());
    } catch (const std::exception& e) {
        return ipc::answer_string_error(e.what());
    }
}

template <class T>
IpcAnswer answer_result(const SkillTaskResult<T>& result) {
    if (!result) return ipc::answer_string_error(result.error());
    // A void result has no value to dereference. The constexpr test drops the other branch at
    // compile time, and success is answered with null.
    if constexpr (std::is_void_v<T>) {
        return ipc::answer_null();
    } else {
        return answer_value(*result);
    }
}

IpcAnswer answer_files(const std::vector<files::SkillFileEntry>& entries) {
    // An empty list must reach the interface as [], which a default-constructed JSON value would
    // not give.
    auto array = nlohmann::ordered_json::array();
    for (const auto& entry : entries) array.push_back(files::to_ordered_json(entry));
    try {
        return IpcAnswer::resolved_raw(platform::json::dump(array));
    } catch (const std::exception& e) {
        return ipc::answer_string_error(e.what());
    }
}

// What every project skill command reads first: its project and the data folder.
struct Frame {
    // The registry is shared and read-only here, while both paths belong to the frame. The bodies
    // move all three into the case function, so a frame is spent after that one call.
    std::shared_ptr<const services::skill_registry::SkillRegistry> registry;
    fs::path data_dir;
    fs::path project_dir;
};

// A refusal answer, or the frame.
std::expected<Frame, IpcAnswer> open_frame(const platform::shell::AppHandle& app, const std::string& project_dir) {
    // Checked before the data folder is looked up, so a malformed project path gets its own
    // message even when that folder is unknown.
    if (has_nul(project_dir)) return std::unexpected(ipc::answer_string_error(kNulInPath));
    auto data_dir = app_local_data_dir(app);
    if (!data_dir) return std::unexpected(ipc::answer_string_error(data_dir.error()));
    return Frame{services::skill_registry::skill_registry_of(app), std::move(*data_dir), fs::path(project_dir)};
}

Task<IpcAnswer> list_project_skills_body(CommandContext ctx) {
    auto args = CO_ARG_TRY(CommandArgs::open(ctx));
    auto project = CO_ARG_TRY(args.string("projectDirectory"));
    // The arguments are read first, so a missing or mistyped one is answered before the frame is
    // opened.
    auto frame = open_frame(*ctx.shell, project);
    if (!frame) co_return frame.error();
    auto result = co_await project_dir_cases::list_project_skills_command(std::move(frame->registry),
                                                                          std::move(frame->data_dir),
                                                                          std::move(frame->project_dir));
    co_return answer_result(result);
}

Task<IpcAnswer> list_cached_project_skills_body(CommandContext ctx) {
    auto args = CO_ARG_TRY(CommandArgs::open(ctx));
    auto project = CO_ARG_TRY(args.string("projectDirectory"));
    // No frame here: the entry point called below looks up the data folder and the registry from
    // the application handle itself, which leaves the NUL check to this body.
    if (has_nul(project)) co_return ipc::answer_string_error(kNulInPath);
    auto result = co_await list_cached_project_skills_command(ctx.shell, fs::path(project));
    co_return answer_result(result);
}

Task<IpcAnswer> list_skills_catalog_body(CommandContext ctx) {
    auto args = CO_ARG_TRY(CommandArgs::open(ctx));
    auto project = CO_ARG_TRY(args.string("projectDirectory"));
    auto frame = open_frame(*ctx.shell, project);
    if (!frame) co_return frame.error();
    auto result = co_await direct::list_skills_catalog_command(std::move(frame->registry), std::move(frame->data_dir),
                                                               std::move(frame->project_dir));
    // The catalog result goes through answer_value, which finds its converter by the result's
    // type.
    co_return answer_result(result);
}

Task<IpcAnswer> verify_skill_body(CommandContext ctx) {
    auto args = CO_ARG_TRY(CommandArgs::open(ctx));
    auto project = CO_ARG_TRY(args.string("projectDirectory"));
    // The slug stays plain text and is handed on as read; finding the skill it belongs to is left
    // to the case function.
    auto slug = CO_ARG_TRY(args.string("slug"));
    auto frame = open_frame(*ctx.shell, project);
    if (!frame) co_return frame.error();
    auto result = co_await direct::verify_skill_command(std::move(frame->registry), std::move(frame->data_dir),
                                                        std::move(frame->project_dir), std::move(slug));
    co_return answer_result(result);
}

Task<IpcAnswer> sync_verified_skills_body(CommandContext ctx) {
    auto args = CO_ARG_TRY(CommandArgs::open(ctx));
    auto project = CO_ARG_TRY(args.string("projectDirectory"));
    std::optional<std::vector<std::string>> skills;
    const auto& object = args.object();
    // A missing or null "skills" leaves the optional empty, and any other value must pass
    // string_array. The case function can thus tell a call without a list from a call that names
    // skills.
    if (auto it = object.find("skills"); it != object.end() && !it->is_null()) {
        skills = CO_ARG_TRY(args.string_array("skills"));
    }
    auto frame = open_frame(*ctx.shell, project);
    if (!frame) co_return frame.error();
    auto result = co_await project_dir_cases::sync_verified_skills_command(
        std::move(frame->registry), std::move(frame->data_dir), std::move(frame->project_dir), std::move(skills));
    co_return answer_result(result);
}

Task<IpcAnswer> delete_skill_body(CommandContext ctx) {
    auto args = CO_ARG_TRY(CommandArgs::open(ctx));
    auto project = CO_ARG_TRY(args.string("projectDirectory"));
    auto slug = CO_ARG_TRY(args.string("slug"));
    // The scope travels as text next to the slug, and its meaning is settled in the case function,
    // not here.
    auto scope = CO_ARG_TRY(args.string("scope"));
    auto frame = open_frame(*ctx.shell, project);
    if (!frame) co_return frame.error();
    auto result = co_await direct::delete_skill_command(std::move(frame->registry), std::move(frame->data_dir),
                                                        std::move(frame->project_dir), std::move(slug),
                                                        std::move(scope));
    co_return answer_result(result);
}

// A plain function that takes the context by reference, since nothing in it suspends. It therefore
// uses ARG_TRY where the coroutine bodies use CO_ARG_TRY.
IpcAnswer list_skill_files_body(CommandContext& ctx) {
    auto args = ARG_TRY(CommandArgs::open(ctx));
    auto project = ARG_TRY(args.string("projectDirectory"));
    auto skill_path = ARG_TRY(args.string("skillPath"));
    if (has_nul(project) || has_nul(skill_path)) return ipc::answer_string_error(kNulInPath);
    // The local shared pointer keeps the registry alive while the command below works on a plain
    // reference to it.
    auto registry = services::skill_registry::skill_registry_of(*ctx.shell);
    auto listed = files::list_skill_files_command(*registry, fs::path(project), fs::path(skill_path));
    if (!listed) return ipc::answer_string_error(listed.error());
    return answer_files(*listed);
}

IpcAnswer read_skill_file_body(CommandContext& ctx) {
    auto args = ARG_TRY(CommandArgs::open(ctx));
    auto project = ARG_TRY(args.string("projectDirectory"));
    auto skill_path = ARG_TRY(args.string("skillPath"));
    auto relative_path = ARG_TRY(args.string("relativePath"));
    if (has_nul(project) || has_nul(skill_path)) return ipc::answer_string_error(kNulInPath);
    auto registry = services::skill_registry::skill_registry_of(*ctx.shell);
    auto text = files::read_skill_file_command(*registry, fs::path(project), fs::path(skill_path), relative_path);
    if (!text) return ipc::answer_string_error(text.error());
    // The file's whole text is one JSON string; it is not parsed, even if the file itself holds
    // JSON.
    return answer_text(*text);
}

} // namespace

std::expected<fs::path, std::string> app_local_data_dir(const platform::shell::AppHandle& app) {
    const fs::path& local_data = app.directories().local_data;
    // Joining a name to an empty path gives just that name, so "skills" would then be looked for
    // in the current working directory. Refusing here keeps such relative paths from arising.
    if (local_data.empty()) return std::unexpected("failed to resolve app data dir: no local data folder is known");
    return local_data;
}

// The handle is taken by value, so the coroutine's own frame keeps the application alive across
// the suspension below. The command body leaves the reader at its default; another caller can pass
// its own.
Task<SkillTaskResult<SkillListResult>> list_cached_project_skills_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                                          fs::path project_dir,
                                                                          cases::project_skill_dir::SkillReader reader) {
    auto data_dir = app_local_data_dir(*app);
    if (!data_dir) co_return std::unexpected(data_dir.error());
    auto result = co_await direct::list_cached_project_skills_command(services::skill_registry::skill_registry_of(*app),
                                                                      std::move(*data_dir), std::move(project_dir),
                                                                      reader);
    co_return result;
}

// The names are what the interface calls, so renaming one breaks its callers. The wrapper must fit
// the body: SpawnedBody takes the coroutines that return a Task, DirectBody the plain functions
// that return the answer itself.
void register_project_skill_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("list_project_skills_command", ipc::SpawnedBody(list_project_skills_body)));
    MUST(registry.set("list_cached_project_skills_command", ipc::SpawnedBody(list_cached_project_skills_body)));
    MUST(registry.set("list_skills_catalog_command", ipc::SpawnedBody(list_skills_catalog_body)));
    MUST(registry.set("verify_skill_command", ipc::SpawnedBody(verify_skill_body)));
    MUST(registry.set("sync_verified_skills_command", ipc::SpawnedBody(sync_verified_skills_body)));
    MUST(registry.set("delete_skill_command", ipc::SpawnedBody(delete_skill_body)));
    MUST(registry.set("list_skill_files_command", ipc::DirectBody(list_skill_files_body)));
    MUST(registry.set("read_skill_file_command", ipc::DirectBody(read_skill_file_body)));
}

} // namespace tovalo::commands::project::skills

/*
 * Carries out the commands that act on a single file or choose a name for a new one. Arguments are
 * unpacked first; a given path is then resolved before the file is touched, by the read rules for
 * reading, opening and previewing and by the file operation rules for deleting. The blocking calls
 * sit in small lambdas that own copies of what they use and run on the blocking pool. Deletion
 * also holds the path's write lock from the process-wide lock manager. Failures past the argument
 * checks go back as serialized AppErrors.
 */
#include "commands/filesystem/file_commands/file_commands.hpp"

#include "commands/filesystem/content/file_previews.hpp"
#include "commands/filesystem/content/path_resolution.hpp"
#include "commands/filesystem/content/preview_assets/assets.hpp"
#include "commands/filesystem/content/text_files.hpp"
#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/locking/manager.hpp"
#include "utils/paths/app_storage.hpp"
#include "utils/paths/components.hpp"
#include "utils/paths/operations.hpp"
#include "utils/statics/process_statics.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace tovalo::commands::filesystem::file_commands {

namespace fs = std::filesystem;
namespace async = platform::async;
using content::path_text;

namespace {

constexpr std::string_view kLogTarget = "commands::filesystem::file_commands";

// Deleting under the path's write lock; a missing entry is no error.
async::Task<Result<void>> remove_file(fs::path path) {
    // stat follows symbolic links, so a link to a directory is refused like the directory itself.
    // For a link to a file, the unlink further down removes the link and leaves its target alone.
    auto inspect = [path]() -> Result<bool> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return false; // nothing reachable: nothing to remove
        if (S_ISDIR(st.st_mode))
            return Err(AppError::file_system_error(fmt::format("Path is a directory, not a file: {}", error::cap_input(path_text(path)))));
        return true;
    };
    // This look comes before the lock, so a path with nothing behind it succeeds without needing
    // the lock manager at all.
    auto present = co_await async::spawn_blocking(std::move(inspect));
    if (!CO_TRY(std::move(present))) co_return Result<void>{};
    auto manager = ::tovalo::utils::statics::file_lock_manager();
    if (!manager) co_return Err(AppError::internal_error("FileLockManager not initialized"));
    auto guard = co_await manager->acquire(path, utils::locking::LockMode::Write);
    // The lock lasts as long as this local does, which is until the coroutine ends. It must stay
    // in scope across the unlink below, or another holder could get in while the file is being
    // removed.
    auto held = CO_TRY(std::move(guard));
    auto unlink = [path]() -> Result<void> {
        // ENOENT counts as success because the file can disappear between the first look and this
        // call, for instance while waiting for the lock.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return Err(AppError::file_system_error(
                fmt::format("Failed to remove file {}: {}", error::cap_input(path_text(path)), std::strerror(errno))));
        return {};
    };
    auto removed = co_await async::spawn_blocking(std::move(unlink));
    (void)held;
    co_return removed;
}

std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // With a four-digit year the stamp is 19 characters long, well within the buffer. strftime
    // returns the length without the terminator, so the string is built from exactly that many
    // bytes.
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(buf, n);
}

// At most `limit` bytes of `text`, never cutting a character in two.
std::string utf8_prefix(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[cut] is in range because the text is longer than the limit here. Bytes of the form
    // 10xxxxxx continue a character, so the cut moves back to the byte that starts one. With "abé"
    // (4 bytes) and a limit of 3, byte 3 is a continuation and byte 2 is not, so the result is
    // "ab".
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link still counts as a taken name.
    return ::lstat(path.c_str(), &st) == 0;
}

// The candidate, then up to ten random suffixes, then a nanosecond stamp.
fs::path ensure_unique_filepath(const fs::path& dir, const std::string& stem, const std::string& extension) {
    // This picks a name and creates no file. The calls block, so it runs on the blocking pool.
    fs::path candidate = dir / (stem + "." + extension);
    if (!entry_exists(candidate)) return candidate;
    LOG_INFO("utils::paths::operations", "Output path already exists, adding a unique suffix");
    // The loop condition tests the candidate of the previous round, so the loop ends as soon as a
    // free name turns up. The suffix is the first six hexadecimal digits of a fresh UUID: stem "a"
    // and extension "txt" could give "a_3f9c1b.txt".
    for (int attempt = 0; attempt < 10 && entry_exists(candidate); ++attempt) {
        std::string hex;
        for (char c : utils::ids::new_v4_uuid())
            if (c != '-') hex += c;
        candidate = dir / (stem + "_" + hex.substr(0, 6) + "." + extension);
    }
    if (!entry_exists(candidate)) return candidate;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // This last name is returned without another existence check. A clock set before the epoch
    // would give a negative count, which becomes 0 so that no minus sign enters the name.
    return dir / fmt::format("{}_{}.{}", stem, nanos < 0 ? 0 : nanos, extension);
}

// A std::string can carry a NUL, but a system call given its c_str() would stop there and act on a
// shorter path than the one checked.
bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Checks the project directory, builds the file stem, refuses unusable names, settles the output
// directory and then picks a free name in it. The name checks come before any directory is asked
// for, so a refused request leaves no new folder behind.
async::Task<Result<fs::path>> unique_output_path(std::shared_ptr<platform::shell::AppHandle> app, std::string request_id,
                                                 std::string session_name, std::string extension,
                                                 std::optional<std::string> project, std::optional<std::string> target) {
    if (project) {
        auto check = [dir = *project] { return content::validate_project_directory(dir); };
        auto checked = co_await async::spawn_blocking(std::move(check));
        CO_TRY(std::move(checked));
    }
    // A session name "demo" and request id "1234567890" give the timestamp followed by
    // "_demo_12345678". With an empty request id the stem would end in "_demo__", and the loop
    // below trims that to "_demo".
    std::string stem = fmt::format("{}_{}_{}_", local_timestamp(), utils::paths::sanitize_filename(session_name),
                                   utf8_prefix(request_id, 8));
    while (stem.ends_with('_')) stem.pop_back();
    // Joining an absolute path with operator/ would discard the root in front of it, and ".."
    // could climb out of that root, so both are refused before the join.
    if (target && (has_nul(*target) || fs::path(*target).is_absolute() ||
                   utils::paths::has_parent_dir_component(fs::path(*target))))
        co_return Err(AppError::validation_error(
            "Target directory name must be a relative path without '..' components"));
    // The request id and the extension enter the file name without sanitizing, so a slash in
    // either would turn the name into a path with further folders.
    if (stem.find('/') != std::string::npos || extension.find('/') != std::string::npos || has_nul(stem) ||
        has_nul(extension))
        co_return Err(AppError::validation_error("Output file name must be a plain file name"));
    // A Result needs some value to start with; both branches below replace this one.
    Result<fs::path> dir = Err(AppError::internal_error("no output directory"));
    if (project) {
        dir = co_await utils::paths::get_project_app_storage_directory(app, fs::path(*project),
                                                                       target.value_or("output_files"));
    } else {
        auto root = co_await utils::paths::get_app_data_root_dir(app);
        if (root) {
            fs::path wanted = *root / fs::path(target.value_or("output_files"));
            // Without a project, the folder is created here under the app data root, and its path
            // is kept only if that worked.
            auto created = co_await utils::filesystem::create_directory(wanted);
            dir = created ? Result<fs::path>(wanted) : Result<fs::path>(Err(std::move(created).error()));
        } else {
            dir = std::move(root);
        }
    }
    if (!dir)
        co_return Err(AppError::file_system_error(
            fmt::format("Failed to create unique file path: {}", dir.error().to_string())));
    auto choose = [d = *dir, stem, extension] { return ensure_unique_filepath(d, stem, extension); };
    auto chosen = co_await async::spawn_blocking(std::move(choose));
    co_return chosen;
}

// "full", "inline" or "thumbnail", or an object holding just one of them with null.
std::optional<content::FilePreviewPurpose> read_purpose(const nlohmann::json& value) {
    if (value.is_string()) return content::parse_file_preview_purpose(value.get_ref<const std::string&>());
    // The size test has to come before begin(), because an empty object has no first member to
    // look at. {"inline": null} is accepted, while {"inline": 1} or an object with two members
    // gives nullopt.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        return content::parse_file_preview_purpose(value.begin().key());
    return std::nullopt;
}

// Falls back to "preview" when the path has no ordinary last component, as with the root, or when
// the name is not valid UTF-8. The name ends up in a JSON answer, and dump() throws on invalid
// UTF-8 by default.
std::string file_name_text(const fs::path& path) {
    const auto components = utils::paths::path_components(path);
    if (components.empty() || components.back().kind != utils::paths::PathComponent::Kind::Normal) return "preview";
    const std::string& name = components.back().name;
    if (!platform::text::is_valid_utf8(name)) return "preview";
    return name;
}

} // namespace

async::Task<ipc::IpcAnswer> read_file_content_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = CO_ARG_TRY(args.string("path"));
    auto project = CO_ARG_TRY(args.optional_string("projectDirectory"));
    (void)CO_ARG_TRY(args.optional_string("encoding")); // accepted; content is always UTF-8
    LOG_INFO(kLogTarget, "Reading file content: {}", path);
    auto resolution = co_await content::resolve_file_read_path(path, project);
    if (!resolution) co_return ipc::answer_serializable(std::move(resolution).error());
    auto read = [resolved = *resolution] { return content::read_bounded_text_file(resolved); };
    auto file = co_await async::spawn_blocking(std::move(read));
    if (!file) co_return ipc::answer_serializable(std::move(file).error());
    nlohmann::ordered_json answer;
    answer["content"] = std::move(file->text);
    // The version, time and size come from the metadata returned along with the text, not from a
    // second stat that might already see a later write.
    answer["contentVersion"] = content::file_content_version(*resolution, file->metadata);
    const auto modified = content::metadata_modified_at_ms(file->metadata);
    // A modification time that cannot be given becomes an explicit null, so the key is present
    // either way.
    answer["modifiedAt"] = modified ? nlohmann::ordered_json(*modified) : nlohmann::ordered_json(nullptr);
    answer["byteCount"] = static_cast<std::uint64_t>(file->metadata.st_size);
    co_return ipc::IpcAnswer::resolved_raw(answer.dump());
}

async::Task<ipc::IpcAnswer> delete_file_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = CO_ARG_TRY(args.string("path"));
    auto project = CO_ARG_TRY(args.optional_string("projectDirectory"));
    LOG_INFO(kLogTarget, "Deleting file: {}", path);
    auto resolution = co_await content::resolve_file_operation_path(ctx.shell, path, project);
    if (!resolution) co_return ipc::answer_serializable(std::move(resolution).error());
    auto removed = co_await remove_file(*resolution);
    if (!removed)
        co_return ipc::answer_serializable(
            AppError::file_system_error(fmt::format("Failed to delete file: {}", removed.error().to_string())));
    co_return ipc::answer_null();
}

async::Task<ipc::IpcAnswer> create_unique_filepath_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto request_id = CO_ARG_TRY(args.string("requestId"));
    auto session_name = CO_ARG_TRY(args.string("sessionName"));
    auto extension = CO_ARG_TRY(args.string("extension"));
    auto project = CO_ARG_TRY(args.optional_string("projectDirectory"));
    auto target = CO_ARG_TRY(args.optional_string("targetDirName"));
    LOG_INFO(kLogTarget, "Creating unique file path for request={}, session={}, ext={}", request_id, session_name,
             extension);
    auto chosen = co_await unique_output_path(ctx.shell, request_id, session_name, extension, project, target);
    if (!chosen) co_return ipc::answer_serializable(std::move(chosen).error());
    co_return ipc::answer_json(path_text(*chosen));
}

async::Task<ipc::IpcAnswer> open_file_externally_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = CO_ARG_TRY(args.string("path"));
    auto project = CO_ARG_TRY(args.optional_string("projectDirectory"));
    LOG_INFO(kLogTarget, "Opening file externally: {}", path);
    auto resolution = co_await content::resolve_file_read_path(path, project);
    if (!resolution) co_return ipc::answer_serializable(std::move(resolution).error());
    // canonical needs the file to exist and resolves its symbolic links. The type check and the
    // later open then use that one final path. The error_code overload reports failure as a value
    // instead of throwing.
    auto locate = [resolved = *resolution]() -> Result<fs::path> {
        std::error_code ec;
        auto canonical = fs::canonical(resolved, ec);
        if (ec) return Err(AppError::file_system_error(fmt::format("Failed to locate file: {}", ec.message())));
        struct stat st {};
        if (::stat(canonical.c_str(), &st) != 0)
            return Err(AppError::file_system_error(fmt::format("Failed to inspect file: {}", std::strerror(errno))));
        // Directories, devices, sockets and pipes stop here, before the desktop is asked to open
        // anything.
        if (!S_ISREG(st.st_mode)) return Err(AppError::validation_error("Only files can be opened externally."));
        return canonical;
    };
    auto located = co_await async::spawn_blocking(std::move(locate));
    if (!located) co_return ipc::answer_serializable(std::move(located).error());
    auto open = [shell = ctx.shell, file = *located] { return shell->open_file_with_default_application(file); };
    auto opened = co_await async::spawn_blocking(std::move(open));
    if (!opened)
        co_return ipc::answer_serializable(AppError::external_service_error(
            fmt::format("Failed to open file in the default application: {}", opened.error().detail())));
    co_return ipc::answer_null();
}

async::Task<ipc::IpcAnswer> load_file_preview_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = CO_ARG_TRY(args.string("path"));
    auto project = CO_ARG_TRY(args.optional_string("projectDirectory"));
    // Taken as raw JSON because the purpose may arrive as a string or as an object, which
    // read_purpose tells apart.
    auto purpose_value = CO_ARG_TRY(args.value("purpose"));
    auto purpose = read_purpose(purpose_value);
    if (!purpose)
        co_return args
            .error_for("purpose", fmt::format("unknown variant {}, expected one of `full`, `inline`, `thumbnail`",
                                              error::quote_input(purpose_value.dump())))
            .answer();
    LOG_INFO(kLogTarget, "Loading file preview: {}", path);
    auto resolution = co_await content::resolve_file_read_path(path, project);
    if (!resolution) co_return ipc::answer_serializable(std::move(resolution).error());
    const fs::path resolved = *resolution;
    // The kind has to be known before the file is inspected, since validate_preview_file judges
    // the metadata by it.
    const auto kind = content::infer_file_preview_kind(resolved);
    if (!kind)
        co_return ipc::answer_serializable(
            AppError::validation_error("Only audio, image, document, PDF, and video previews are supported"));
    auto inspect = [resolved, k = *kind]() -> Result<void> {
        struct stat st {};
        if (::stat(resolved.c_str(), &st) != 0)
            return Err(AppError::file_system_error(fmt::format("Failed to inspect file: {}", std::strerror(errno))));
        return content::validate_preview_file(st, k);
    };
    auto checked = co_await async::spawn_blocking(std::move(inspect));
    if (!checked) co_return ipc::answer_serializable(std::move(checked).error());
    auto asset = co_await content::preview_assets::create_file_preview_asset(ctx.shell, resolved, *purpose);
    if (!asset) co_return ipc::answer_serializable(std::move(asset).error());
    nlohmann::ordered_json answer;
    // The asset's path and the resolved source path are reported separately; the name shown comes
    // from the source.
    answer["assetPath"] = path_text(asset->path);
    answer["fileName"] = file_name_text(resolved);
    answer["kind"] = std::string(content::to_string(*kind));
    // A type set by the asset wins; otherwise it is derived from the kind and the source path.
    answer["mimeType"] = asset->mime_type ? *asset->mime_type
                                          : std::string(content::file_preview_mime_type(*kind, resolved));
    answer["resolvedPath"] = path_text(resolved);
    co_return ipc::IpcAnswer::resolved_raw(answer.dump());
}

} // namespace tovalo::commands::filesystem::file_commands

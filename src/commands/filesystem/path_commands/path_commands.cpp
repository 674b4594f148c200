/*
 * Answers path questions sent over IPC: each command opens its arguments from the context, works
 * on the path and returns one JSON value or a serialized error. The absolute, join and dirname
 * commands work on the text or its components alone, so they answer for paths that do not exist.
 * Normalizing and validating ask the file system and resolve links. Normalizing falls back on a
 * lexical form for a missing path, while validating reports it as an error.
 */
#include "commands/filesystem/path_commands/path_commands.hpp"

#include "commands/filesystem/content/path_resolution.hpp"
#include "error/app_error.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/paths/components.hpp"
#include "utils/paths/operations.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <system_error>

namespace tovalo::commands::filesystem::path_commands {

namespace fs = std::filesystem;
using content::path_text;
using utils::paths::PathComponent;

namespace {

// The lexical absolute form of a path that does not exist: joined to the
// working directory, "." and empty segments and a trailing separator dropped,
// ".." kept.
Result<fs::path> lexical_absolute(const fs::path& path) {
    // A relative path is joined to the working directory of this process, so the result changes if
    // that directory does. If the directory cannot be read, the error goes back to the caller.
    fs::path joined = path;
    if (!path.is_absolute()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) return Err(AppError::from_io(ec));
        joined = cwd / path;
    }
    return utils::paths::path_from_components(utils::paths::path_components(joined));
}

} // namespace

// Tests only the first character: "/a" is absolute, while "a", "./a" and the empty string are not.
ipc::IpcAnswer path_is_absolute_command(ipc::CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = ARG_TRY(args.string("path"));
    return ipc::answer_json(path.starts_with('/'));
}

// Joins from left to right, and an absolute piece discards all that came before it: "a", "/b", "c"
// gives "/b/c". No "." or ".." is resolved, and an empty list gives an empty string.
ipc::IpcAnswer path_join_command(ipc::CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto pieces = ARG_TRY(args.string_array("paths"));
    std::string joined;
    for (const auto& piece : pieces) {
        if (piece.starts_with('/')) {
            joined = piece;
            continue;
        }
        // The separator is added before the piece, so an empty piece after "a" leaves "a/".
        // Nothing is added while the result is empty, which keeps a relative join relative.
        if (!joined.empty() && !joined.ends_with('/')) joined += '/';
        joined += piece;
    }
    return ipc::answer_json(joined);
}

ipc::IpcAnswer path_dirname_command(ipc::CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = ARG_TRY(args.string("path"));
    auto components = utils::paths::path_components(fs::path(path));
    // A path without components and one that ends at the root have nothing to remove; popping an
    // empty list would be undefined behaviour.
    if (components.empty() || components.back().kind == PathComponent::Kind::Root)
        return ipc::answer_serializable(AppError::validation_error("Path has no parent directory"));
    components.pop_back();
    return ipc::answer_json(path_text(utils::paths::path_from_components(components)));
}

ipc::IpcAnswer normalize_path_command(ipc::CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = ARG_TRY(args.string("path"));
    auto add_trailing_slash = ARG_TRY(args.optional_boolean("addTrailingSlash")).value_or(false);
    if (auto nul = content::refuse_nul(path); !nul) return ipc::answer_serializable(std::move(nul).error());
    // Refused before any resolution, because the lexical fallback would turn an empty path into
    // the working directory.
    if (path.empty()) return ipc::answer_serializable(AppError::io_error("cannot make an empty path absolute"));
    std::error_code ec;
    fs::path normalized = fs::canonical(fs::path(path), ec);
    // Only a missing path gets the lexical form. Other failures, such as a denied folder or a loop
    // of links, are answered as errors.
    if (ec == std::errc::no_such_file_or_directory) {
        auto lexical = lexical_absolute(fs::path(path));
        if (!lexical) return ipc::answer_serializable(std::move(lexical).error());
        normalized = std::move(*lexical);
    } else if (ec) {
        return ipc::answer_serializable(AppError::from_io(ec));
    }
    std::string text = path_text(normalized);
    // A path that already ends in a separator, such as "/", does not get a second one.
    if (add_trailing_slash && (text.empty() || (!text.ends_with('/') && !text.ends_with('\\')))) text += '/';
    return ipc::answer_json(text);
}

ipc::IpcAnswer validate_directory_command(ipc::CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = ARG_TRY(args.string("path"));
    if (auto nul = content::refuse_nul(path); !nul) return ipc::answer_serializable(std::move(nul).error());
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec)
        return ipc::answer_serializable(
            AppError::file_system_error(fmt::format("Cannot open directory '{}': {}", error::cap_input(path), ec.message())));
    // Opening covers two checks at once: it fails for something that is not a directory and for a
    // directory this process may not read. The handle has no other use and is closed at once.
    DIR* dir = ::opendir(canonical.c_str());
    if (!dir)
        return ipc::answer_serializable(AppError::file_system_error(
            fmt::format("Cannot read directory '{}': {}", error::cap_input(path_text(canonical)), std::strerror(errno))));
    ::closedir(dir);
    return ipc::answer_json(path_text(canonical));
}

ipc::IpcAnswer sanitize_filename_command(ipc::CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto name = ARG_TRY(args.string("name"));
    return ipc::answer_json(utils::paths::sanitize_filename(name));
}

platform::async::Task<ipc::IpcAnswer> get_temp_dir_command(ipc::CommandContext ctx) {
    (void)ctx;
    auto dir = co_await utils::filesystem::get_app_temp_dir();
    if (!dir) co_return ipc::answer_serializable(std::move(dir).error());
    co_return ipc::answer_json(path_text(*dir));
}

} // namespace tovalo::commands::filesystem::path_commands

/*
 * Compares what the app-server said about a thread with what the user asked for, and the rollout
 * file it names with the file on disk. The thread check only reads its arguments, while the path
 * checks ask the file system, so their answers describe the moment of the call.
 * canonical_exact_rollout_path comes first: its result is the expected value that the other two
 * path checks take. The first failed check is returned as the error and ends the function.
 */
#include "agents/codex/history/session_access/existing_sessions/exact_path_checks.hpp"

#include "agents/codex/app_server/json_members.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace tovalo::agents::codex::history::session_access::existing_sessions {

namespace {

using app_server::json_members::string_member;

// The canonical form of `path`, or the file system's reason.
Result<std::string> canonical_text(std::string_view path, std::string_view failure) {
    // With an error code passed in, a missing file or a loop of links is reported through ec
    // rather than thrown.
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
    // The format text arrives at run time and must have its one "{}" for the file system's reason.
    if (ec) return Err(AppError::external_service_error(fmt::format(fmt::runtime(failure), ec.message())));
    std::string text = canonical.string();
    // POSIX file names may hold bytes that are not UTF-8, which JSON text cannot carry.
    if (!utils::text::is_valid_utf8(text)) {
        return Err(AppError::external_service_error("The selected Codex JSONL path is not valid UTF-8"));
    }
    return text;
}

} // namespace

Result<void> validate_attachable_protocol_thread(const nlohmann::json& thread, std::string_view requested_thread_id,
                                                 const std::optional<std::string>& project_directory) {
    const std::string* id = string_member(thread, "id");
    // Without an id text this is empty, so it cannot equal a non-empty requested id and the
    // message shows ''.
    const std::string returned = id ? *id : std::string();
    if (returned != requested_thread_id) {
        return Err(AppError::external_service_error(
            fmt::format("Codex returned thread '{}' for requested thread '{}'", returned, requested_thread_id)));
    }
    // A blank parent id counts as no parent.
    if (const std::string* parent = string_member(thread, "parentThreadId"); parent && !utils::text::is_blank(*parent)) {
        return Err(AppError::validation_error(fmt::format(
            "Codex session '{}' is a child agent thread and cannot be attached as a standalone session",
            requested_thread_id)));
    }
    if (project_directory && !utils::text::is_blank(*project_directory)) {
        const std::string* cwd = string_member(thread, "cwd");
        // Only the requested directory is trimmed and neither side is resolved: " /work/app "
        // matches a cwd of "/work/app", but "/work/app/" does not. A thread without a cwd is
        // refused.
        if (!cwd || *cwd != utils::text::trim(*project_directory)) {
            return Err(AppError::validation_error(
                fmt::format("Codex session '{}' belongs to a different project", requested_thread_id)));
        }
    }
    return {};
}

Result<std::string> canonical_exact_rollout_path(std::string_view path) {
    return canonical_text(path, "Could not verify the selected Codex JSONL path: {}");
}

Result<void> validate_exact_rollout_path(const nlohmann::json& thread, std::string_view expected_canonical_path) {
    const std::string* path = string_member(thread, "path");
    const std::string_view trimmed = path ? utils::text::trim(*path) : std::string_view();
    // A relative path would be resolved against this process's working directory, so it is refused
    // before the file system is asked.
    if (trimmed.empty() || !std::filesystem::path(std::string(trimmed)).is_absolute()) {
        return Err(AppError::external_service_error("thread/source/read returned no absolute JSONL path"));
    }
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(trimmed)), ec);
    if (ec) {
        return Err(AppError::external_service_error(
            fmt::format("Could not verify the Codex JSONL path returned by source read: {}", ec.message())));
    }
    // Only the returned path was resolved above; the expected one is used as given and must
    // already be canonical, or the same file reached through a link would not match.
    if (canonical != std::filesystem::path(std::string(expected_canonical_path))) {
        return Err(AppError::external_service_error("thread/source/read returned a different JSONL source"));
    }
    return {};
}

Result<void> require_unchanged_canonical_rollout_path(std::string_view canonical_path) {
    // A file that has gone since then leaves here with the resolving error, not with the conflict
    // below.
    const auto again = TRY(canonical_exact_rollout_path(canonical_path));
    // If /s/a.jsonl has become a link to /s/b.jsonl, it now resolves to /s/b.jsonl and the texts
    // differ.
    if (again != canonical_path) {
        return Err(AppError::conflict("The selected Codex JSONL source changed before it could be attached"));
    }
    return {};
}

} // namespace tovalo::agents::codex::history::session_access::existing_sessions

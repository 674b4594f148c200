// The link between an app session and its Codex thread: the resolution that
// every load, send, repair and thread control starts from, the checks before
// a send or a load (with the claim of a recovered link), and whether a
// rollout file lies in a profile's own Codex folders.
//
// Tests may register a scripted CodexSessionMappingService in shared state;
// without one the links are read from the settings repository.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
struct CodexSessionLink;
}

namespace tovalo::agents::codex::session::mapping {

inline constexpr std::string_view kUnknownOwningSession = "unknown";
inline constexpr std::string_view kExplicitJsonlAttachmentNeeded =
    "Codex source is missing: session '{}' needs an explicit JSONL attachment";
inline constexpr std::string_view kNoOwningAppSession = "Codex session mapping has no owning app session";
inline constexpr std::string_view kJsonlNotAvailable = "Codex source is missing: JSONL '{}' is not available for session '{}'";
inline constexpr std::string_view kNotAvailableForSending = "Codex session '{}' is not available for sending";
inline constexpr std::string_view kCompressedSourceReadOnly =
    "Compressed Codex sources are read-only. Decompress this rollout and attach its JSONL file before sending.";

// A session without a link resolves to one without a thread. The first four
// fields are trimmed and never empty; the nil profile of a "profile_required"
// link counts as present.
struct CodexSessionMappingResolution {
    std::optional<std::string> profile_id;
    std::optional<std::string> codex_thread_id;
    std::optional<std::string> rollout_path;
    std::optional<std::string> status;  // "available", "profile_required" or "unavailable"
    // The app session whose row was used: the one asked for, or its base
    // session when that row supplied the thread; absent without a row.
    std::optional<std::string> app_session_id;

    bool operator==(const CodexSessionMappingResolution&) const = default;
};

class CodexSessionMappingService {
public:
    virtual ~CodexSessionMappingService();
    // Fails with a database error.
    virtual platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository> settings, std::string app_session_id) = 0;
    // The resolution checked for sending, possibly after claiming a recovered
    // link for the selected profile.
    virtual platform::async::Task<Result<CodexSessionMappingResolution>> validate_codex_session_mapping(
        std::shared_ptr<db_utils::SettingsRepository> settings, CodexSessionMappingResolution resolution) = 0;
};

// Each through the registered service, else the settings repository.
platform::async::Task<Result<CodexSessionMappingResolution>> resolve_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id);
platform::async::Task<Result<CodexSessionMappingResolution>> validate_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    CodexSessionMappingResolution resolution);

// The stored row trimmed; `app_session_id` is kept as given.
CodexSessionMappingResolution mapping_resolution_from_link(const std::optional<db_utils::CodexSessionLink>& link,
                                                           std::string app_session_id);
// The session's own row, else (when that has no thread) its base session's
// row when it has one. At most two reads; writes nothing.
platform::async::Task<Result<CodexSessionMappingResolution>> resolve_mapping_for_read(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string app_session_id);
// The send check: an absolute, existing rollout file, a claimed
// "profile_required" link, status "available" and no compressed source.
platform::async::Task<Result<CodexSessionMappingResolution>> validate_mapping_for_send(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    CodexSessionMappingResolution resolution);
// A "profile_required" link claimed for the active profile, with the
// session's profile route, in one transaction under the owning session's
// history source boundary; then the row as it now is.
platform::async::Task<Result<CodexSessionMappingResolution>> claim_recovered_mapping_for_send(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    CodexSessionMappingResolution resolution);
// The load check: a linked thread needs an absolute, existing rollout file;
// the status and a compressed source are not checked.
Result<CodexSessionMappingResolution> validate_codex_session_mapping_for_load(CodexSessionMappingResolution resolution);
// Refuses a ".zst" rollout (any ASCII case): such a file cannot be appended to.
Result<void> require_appendable_rollout_source(const std::filesystem::path& rollout_path);
// An "available" link whose rollout file lies in its profile's own Codex
// folders; false for anything that cannot be checked.
bool available_rollout_path_is_profile_owned(const platform::shell::AppHandle& app,
                                             const std::optional<std::string>& status,
                                             const std::optional<std::string>& profile_id,
                                             const std::optional<std::string>& rollout_path);

// True when the canonical path lies under the canonical "sessions" or
// "archived_sessions" folder of `codex_home`; false when any of them cannot
// be canonicalised (a missing file or folder included).
bool rollout_path_is_owned_by_runtime(const std::filesystem::path& rollout_path,
                                      const std::filesystem::path& codex_home);

} // namespace tovalo::agents::codex::session::mapping

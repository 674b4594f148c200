// The active Codex sign-in profile and the runtimes Codex work runs under, as
// the rest of the program asks for them, plus the record a profile is shown
// with and the rules a profile delete applies.
//
// The service is found in the application handle's shared state (registered
// beside the repositories it reads); tests register scripted subclasses. A
// handle without one is answered by the same behaviour.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/codex_profile_id.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::platform::async {
class AsyncMutex;
}
namespace tovalo::db_utils {
struct CodexProfile;
class SettingsRepository;
}

namespace tovalo::agents::codex::auth {

inline constexpr std::string_view kActiveCodexProfileSettingKey = "agent.chat.codex_profile_id";
inline constexpr std::string_view kSelectCodexProfileMessage = "Select a Codex profile before using Codex.";
inline constexpr std::string_view kMissingCodexProfileMessage = "Codex profile does not exist or is unavailable.";
inline constexpr std::string_view kSignInBeforeSendingMessage =
    "Sign in to the selected Codex profile before sending a message.";

class CodexAuthService {
public:
    virtual ~CodexAuthService();

    // Reads "agent.chat.codex_profile_id": none only when no row exists.
    // A blank or malformed value fails with the id parser's error; a row
    // naming a missing or "unavailable" profile with kMissingCodexProfileMessage.
    virtual platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(
        std::shared_ptr<platform::shell::AppHandle> app);

    // The runtime of the active profile (storage and execution); none active:
    // kSelectCodexProfileMessage.
    virtual platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime(
        std::shared_ptr<platform::shell::AppHandle> app);
    // The runtime a session's history is read under: an absent or blank id,
    // or an unlinked session, gives the active profile's; a session linked to
    // an existing absolute JSONL file the storage-neutral one (the file is
    // read directly, so whose home does not matter).
    virtual platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>>
    resolve_agent_chat_codex_runtime_for_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                 std::optional<std::string> session_id);

    // The app-owned runtime of the profile (AppOwnedCodexRuntime::for_profile).
    virtual platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> for_profile(
        std::shared_ptr<platform::shell::AppHandle> app, ProfileId profile_id);
    // The active profile's runtime, else the oldest usable profile's (signed
    // in or not), for reads that do not depend on whose home holds the data.
    virtual platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>>
    resolve_storage_neutral_agent_chat_codex_runtime(std::shared_ptr<platform::shell::AppHandle> app);

    // The runtime of one send, frozen for it: storage is `profile_id` when
    // given and not blank (else the active profile), execution is always the
    // active profile, which must be "authenticated".
    virtual platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>>
    resolve_and_freeze_agent_chat_codex_runtime_for_send(std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::optional<std::string> profile_id);
};

// ---- through the registered service ----

platform::async::Task<Result<std::optional<std::string>>> active_codex_auth_profile_id(
    std::shared_ptr<platform::shell::AppHandle> app);
platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime(
    std::shared_ptr<platform::shell::AppHandle> app);
platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_agent_chat_codex_runtime_for_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<std::string> session_id);
platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> for_profile(
    std::shared_ptr<platform::shell::AppHandle> app, ProfileId profile_id);
platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_storage_neutral_agent_chat_codex_runtime(
    std::shared_ptr<platform::shell::AppHandle> app);
platform::async::Task<Result<owned_runtime::AppOwnedCodexRuntime>> resolve_and_freeze_agent_chat_codex_runtime_for_send(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<std::string> profile_id);

// ---- profile checks ----

// The registered settings repository, or INTERNAL_ERROR "The settings repository is not initialized.".
Result<std::shared_ptr<db_utils::SettingsRepository>> codex_auth_settings(const platform::shell::AppHandle& app);

// Fails with kMissingCodexProfileMessage unless the row exists and is not "unavailable".
platform::async::Task<Result<void>> ensure_profile_exists(std::shared_ptr<platform::shell::AppHandle> app,
                                                          ProfileId profile_id);
// ProfileId::parse, then ensure_profile_exists.
platform::async::Task<Result<ProfileId>> existing_profile_id(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string text);

// ---- plain rules ----

// Absent or blank: kSelectCodexProfileMessage; else ProfileId::parse of the trimmed text.
Result<ProfileId> send_profile_id(const std::optional<std::string>& text);
// "agent.chat.session.<base session id>.codex_profile_id"; blank: "Session id is required.".
Result<std::string> session_codex_profile_setting_key(std::string_view session_id);
// The trimmed base session id; blank: "Session id is required.".
Result<std::string> normalized_base_session_id(std::string_view session_id);
// The email, else the display name (even empty), else "ChatGPT account"
// when signed in, else "Sign-in not finished".
std::string codex_profile_label(const std::optional<std::string>& display_name,
                                const std::optional<std::string>& account_email, bool signed_in);
// Lexical: "." dropped, ".." removes one component (never the root); relative: none.
std::optional<std::filesystem::path> normalize_absolute_path_without_io(const std::filesystem::path& path);
// Absolute rollout paths lying under `profile_root`, by whole components, without resolving links.
std::int64_t linked_source_count_in_profile_root(const std::vector<std::string>& rollout_paths,
                                                 const std::filesystem::path& profile_root);

AppError missing_profile_error();
AppError no_active_profile_error();
AppError linked_sources_block_delete_error(std::int64_t count);
AppError owned_sessions_block_delete_error(std::int64_t count);

// The process-wide lock that serialises profile sign-in, listing, activation
// and deletion. Lock order: this, then the history source registry lock,
// then the app-server registry's configuration lock.
std::shared_ptr<platform::async::AsyncMutex> profile_lifecycle_lock();

// ---- the record the page and the remote API receive ----

struct CodexAuthProfile {
    std::string profile_id;
    std::string label;
    std::optional<std::string> auth_mode; // "chatgpt" when signed in
    std::optional<std::string> account_id;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> plan_type;
    std::optional<std::string> workspace_name;
    std::optional<std::string> workspace_kind;
    bool is_authenticated = false;
    bool is_active_agent_chat = false;
    bool can_delete = false;
    std::int64_t owned_session_link_count = 0;
    std::optional<std::string> error_message;

    bool operator==(const CodexAuthProfile&) const = default;

    // From a stored row; the caller supplies what the row does not hold.
    static CodexAuthProfile from_row(const db_utils::CodexProfile& row, bool is_active_agent_chat, bool can_delete,
                                     std::int64_t owned_session_link_count);
};

// Keys in the order the page reads them; absent members are written as null.
nlohmann::ordered_json to_ordered_json(const CodexAuthProfile& profile);
nlohmann::ordered_json to_ordered_json(const std::vector<CodexAuthProfile>& profiles);

// Every profile that is not "unavailable", in creation order, under the
// profile lifecycle lock; creates the folders a listed profile lacks. Any
// failure (the active profile setting, a stored id that is not a canonical
// UUID, a folder, the database) fails the whole listing.
platform::async::Task<Result<std::vector<CodexAuthProfile>>> list_codex_auth_profiles(
    std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::agents::codex::auth

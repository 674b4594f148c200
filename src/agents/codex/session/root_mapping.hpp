// The target of a Codex chat load: the thread to read (the root thread when
// the session's link names a child thread), its exact rollout file, and the
// profile whose own folders hold that file. Links to an external exact file
// or not yet "available" are loaded as they are, without asking the
// app-server.
#pragma once

#include "agents/codex/session/mapping.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::session::root_mapping {

inline constexpr std::string_view kRootMappingLogTarget = "app::agents::codex::session::root_mapping";
inline constexpr std::string_view kLinkedMappingLostThread = "Linked Codex mapping lost its thread identifier";

struct RootCodexLoadTarget {
    std::string thread_id;
    std::optional<std::string> rollout_path;
    // Only for an "available" link whose file lies in its profile's folders.
    std::optional<std::string> indexed_profile_id;

    bool operator==(const RootCodexLoadTarget&) const = default;
};

// None when the session has no thread yet.
platform::async::Task<Result<std::optional<RootCodexLoadTarget>>> resolve_root_codex_session_mapping_for_load(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id);

// The resolution with its thread replaced by the thread's root, asked of the
// link profile's app-server (or the chat session's when the file is not
// profile-owned); an external or not "available" source comes back unchanged.
platform::async::Task<Result<mapping::CodexSessionMappingResolution>> resolve_linked_root_codex_session_mapping(
    mapping::CodexSessionMappingResolution resolution, std::shared_ptr<platform::shell::AppHandle> app,
    std::string app_session_id, std::string thread_id);

// The session's link for reading (its own row, else its base session's),
// checked as before a send (which may claim a link that waited for a
// profile), and, when it names a thread, that thread followed to its root.
// A link without a thread comes back as it is.
platform::async::Task<Result<mapping::CodexSessionMappingResolution>> resolve_root_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id);

std::optional<std::string> indexed_profile_id_for_load(const mapping::CodexSessionMappingResolution& resolution,
                                                       bool owned);

} // namespace tovalo::agents::codex::session::root_mapping

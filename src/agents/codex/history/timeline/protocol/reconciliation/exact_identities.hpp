// Which of a set of row identities a Codex thread's canonical (saved)
// history already shows, read through the app-server with a few retries
// while saved history is still becoming visible. The scan over the thread's
// pages is the default; tests install scripted ones.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::history::timeline::protocol::reconciliation {

struct ExactIdentityLookup {
    std::set<std::string, std::less<>> found_identity_keys;
    std::uint64_t unresolved_count = 0;

    bool operator==(const ExactIdentityLookup&) const = default;
};

class ExactIdentityTimelines {
public:
    virtual ~ExactIdentityTimelines();
    // Up to 3 reads, 100 ms and then 250 ms apart while identities stay unresolved.
    virtual platform::async::Task<Result<ExactIdentityLookup>> canonical_timeline_for_exact_identities_with_visibility_retries(
        std::shared_ptr<app_server::CodexAppServerClient> client,
        std::shared_ptr<db_utils::SettingsRepository> settings, std::string app_session_id, std::string thread_id,
        std::optional<std::string> project_directory, std::string operation_label,
        std::set<std::string, std::less<>> identity_keys) = 0;
};

// Through the installed implementation, else the history scan.
platform::async::Task<Result<ExactIdentityLookup>> canonical_timeline_for_exact_identities_with_visibility_retries(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id, std::string thread_id, std::optional<std::string> project_directory,
    std::string operation_label, std::set<std::string, std::less<>> identity_keys);

// Null puts the history scan back; answers the implementation replaced.
std::shared_ptr<ExactIdentityTimelines> install_exact_identity_timelines(
    std::shared_ptr<ExactIdentityTimelines> timelines);

} // namespace tovalo::agents::codex::history::timeline::protocol::reconciliation

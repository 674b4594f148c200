// Stands in until the canonical identity lookup is built: every lookup
// answers that it is not available yet.
#pragma once

#include "agents/codex/history/timeline/protocol/reconciliation/exact_identities.hpp"

namespace tovalo::agents::codex::history::timeline::protocol::reconciliation {

class PlaceholderExactIdentityTimelines final : public ExactIdentityTimelines {
public:
    platform::async::Task<Result<ExactIdentityLookup>> canonical_timeline_for_exact_identities_with_visibility_retries(
        std::shared_ptr<app_server::CodexAppServerClient>, std::shared_ptr<db_utils::SettingsRepository>, std::string,
        std::string, std::optional<std::string>, std::string, std::set<std::string, std::less<>>) override;
};

} // namespace tovalo::agents::codex::history::timeline::protocol::reconciliation

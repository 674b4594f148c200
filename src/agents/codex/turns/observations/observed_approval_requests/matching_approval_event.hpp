// The steps an approval observer takes for one event: the root of the
// event's thread (cached per thread for the life of the task) and the
// handling of an event whose root is the observed thread.
#pragma once

#include "agents/codex/turns/observations/observed_approval_requests/observed_approval_requests.hpp"
#include "agents/codex/turns/observations/stop_race.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovalo::agents::codex::turns::observations::observed_approval_requests::matching_approval_event {

inline constexpr std::chrono::seconds kRootAncestryLimit{10};

using RootCache = std::unordered_map<std::string, std::string>;

// The thread's root, or none when it could not be found in time, failed, or
// the stop signal changed meanwhile (the caller then reads the signal).
platform::async::Task<std::optional<std::string>> resolve_root_thread_id(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::string thread_id, RootCache& cache,
    stop_race::StopSignal& stop);

enum class MatchingEventOutcome { Continue, Stop };

// Only the stop signal changing during the claim answers Stop.
platform::async::Task<MatchingEventOutcome> handle_matching_approval_event(const ObservedApprovalContext& context,
                                                                           ChatApprovalEvent event,
                                                                           stop_race::StopSignal& stop);

} // namespace tovalo::agents::codex::turns::observations::observed_approval_requests::matching_approval_event

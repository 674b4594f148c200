// The child threads each app-server reports as resident, keyed by runtime pair
// and thread id. An app-server hosting one is busy: it is neither evicted nor
// retired, and its profile's configuration does not change. The actor of
// every client feeds it with each notification it parses.
#pragma once

#include "agents/codex/app_server/types/notifications.hpp"
#include "agents/codex/auth/owned_runtime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::async {
class Runtime;
}

namespace tovalo::agents::codex::app_server::registry {

inline constexpr std::chrono::seconds kDescendantFailureSettlement{5};

enum class DescendantThreadState { Started, Active, Failed };
struct DescendantThreadResidency {
    DescendantThreadState state = DescendantThreadState::Started;
    std::uint64_t failure_generation = 0; // for Failed
    bool operator==(const DescendantThreadResidency&) const = default;
};

void observe_descendant_thread_activity(const auth::owned_runtime::CodexRuntimePair& runtime,
                                        const types::notifications::CodexAppServerNotification& notification);
void clear_descendant_thread_activity(const auth::owned_runtime::CodexRuntimePair& runtime);
bool has_active_descendant_threads_for_profile(std::string_view profile_id);
bool has_descendant_threads_for_runtime(const auth::owned_runtime::CodexRuntimePair& runtime);
std::optional<DescendantThreadResidency> descendant_thread_residency(
    const auth::owned_runtime::CodexRuntimePair& runtime, const std::string& thread_id);
#ifdef TOVALO_TEST_SEAMS
// Where the 5-second settlement of a failed thread sleeps (null: the shared
// runtime); for tests on a manual clock.
void set_descendant_settlement_runtime_for_tests(platform::async::Runtime* rt);
#endif

} // namespace tovalo::agents::codex::app_server::registry

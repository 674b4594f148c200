#include "agents/codex/turns/lifecycle/runner/acceptance_lock.hpp"

#include "platform/async/keyed_locks.hpp"

#include <string>

namespace tovalo::agents::codex::turns::lifecycle::runner {

namespace {

// CHAT_SETTINGS_ACCEPTANCE_LOCKS: every look-up first drops the locks nobody holds.
platform::async::KeyedLocks<std::string, platform::async::AsyncMutex, std::less<>>& acceptance_locks() {
    static platform::async::KeyedLocks<std::string, platform::async::AsyncMutex, std::less<>> locks;
    return locks;
}

} // namespace

std::shared_ptr<platform::async::AsyncMutex> chat_settings_acceptance_lock(std::string_view profile_id) {
    return acceptance_locks().get(std::string(profile_id));
}

std::size_t chat_settings_acceptance_lock_entries() { return acceptance_locks().size(); }

} // namespace tovalo::agents::codex::turns::lifecycle::runner

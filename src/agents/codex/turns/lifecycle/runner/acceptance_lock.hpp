// One lock per Codex profile that serialises turn starts carrying chat
// settings; taken before the chat-settings authority lock and kept only while
// somebody holds or waits for it.
#pragma once

#include "platform/async/sync.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace tovalo::agents::codex::turns::lifecycle::runner {

std::shared_ptr<platform::async::AsyncMutex> chat_settings_acceptance_lock(std::string_view profile_id);

// Entries of CHAT_SETTINGS_ACCEPTANCE_LOCKS, dead ones included until the next look-up.
std::size_t chat_settings_acceptance_lock_entries();

} // namespace tovalo::agents::codex::turns::lifecycle::runner

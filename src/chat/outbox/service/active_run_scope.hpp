// Which run, if any, owns a session's outbox scope (the session and every
// session with the same base session). A snapshot: callers that must act on
// a stable answer take the scope's start/cancel lock first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::outbox::service {

struct OutboxRunOwner {
    std::string app_session_id;
    std::string run_id;

    bool operator==(const OutboxRunOwner&) const = default;
};

struct OutboxActiveRunScope {
    enum class Kind : std::uint8_t {
        Free,     // no active run, no cancellation pending
        Owned,    // exactly one distinct run is active in the scope
        Blocked,  // a cancellation is pending, or several runs are active
    };
    Kind kind = Kind::Free;
    std::optional<OutboxRunOwner> owner;  // Owned only

    static OutboxActiveRunScope free() { return {}; }
    static OutboxActiveRunScope owned(OutboxRunOwner owner) { return {Kind::Owned, std::move(owner)}; }
    static OutboxActiveRunScope blocked() { return {Kind::Blocked, std::nullopt}; }

    bool operator==(const OutboxActiveRunScope&) const = default;
};

OutboxActiveRunScope resolve_outbox_active_run_scope(std::string_view session_id);
// False only for a free scope.
bool session_has_active_run(std::string_view session_id);

} // namespace tovalo::chat::outbox::service

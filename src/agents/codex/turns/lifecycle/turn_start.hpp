// The turn-start slot of each session: taken by the turn runner before it
// sends "turn/start", so that two sends of one session never both start a
// turn and a run that is no longer current starts none. Claims run under the
// registration fence (run_markers.hpp), as registrations do.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::turns::lifecycle::turn_start {

struct StartingCodexAppServerTurn {
    std::string run_id;
    std::string thread_id;
    std::uint64_t claim_id = 0;
};

// Releases the session's slot when dropped, and only while the slot is still
// this claim's.
class CodexAppServerTurnStartGuard {
public:
    CodexAppServerTurnStartGuard(std::string session_id, std::uint64_t claim_id)
        : session_id_(std::move(session_id)), claim_id_(claim_id) {}
    CodexAppServerTurnStartGuard(CodexAppServerTurnStartGuard&& other) noexcept;
    CodexAppServerTurnStartGuard& operator=(CodexAppServerTurnStartGuard&&) = delete;
    CodexAppServerTurnStartGuard(const CodexAppServerTurnStartGuard&) = delete;
    CodexAppServerTurnStartGuard& operator=(const CodexAppServerTurnStartGuard&) = delete;
    ~CodexAppServerTurnStartGuard();

    const std::string& session_id() const { return session_id_; }
    std::uint64_t claim_id() const { return claim_id_; }

private:
    std::string session_id_;
    std::uint64_t claim_id_ = 0;
    bool moved_from_ = false;
};

std::expected<CodexAppServerTurnStartGuard, std::string> claim_codex_app_server_turn_start(
    std::string_view session_id, std::string_view run_id, std::string_view thread_id);

// Asked by registration under the fence: no pending start, or one of this run and thread.
bool starting_codex_app_server_turn_allows_registration(std::string_view session_id, std::string_view run_id,
                                                        std::string_view thread_id);

// A copy of the session's pending start, if any.
std::optional<StartingCodexAppServerTurn> starting_codex_app_server_turn(std::string_view session_id);

} // namespace tovalo::agents::codex::turns::lifecycle::turn_start

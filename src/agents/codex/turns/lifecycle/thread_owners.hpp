// Which chat run drives each Codex thread, so that two runs never drive one
// thread at once, and when an owner that went away may be taken over.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::turns::lifecycle::thread_owners {

// An owner without a known process is kept this long after its claim unless
// its run is still marked as a Codex app-server run.
inline constexpr std::int64_t kUnknownProcessOwnerGraceMs = 45000;

struct ActiveCodexThreadOwner {
    std::string session_id;
    std::string run_id;
    std::optional<std::uint32_t> process_id;
    std::int64_t claimed_at_ms = 0;

    bool operator==(const ActiveCodexThreadOwner&) const = default;
};

// Releases the thread when dropped, unless it came from a repeated claim of
// the same owner (only the first guard of a claim releases).
class CodexThreadOwnerGuard {
public:
    CodexThreadOwnerGuard(std::string thread_id, std::string session_id, std::string run_id, bool released)
        : thread_id_(std::move(thread_id)), session_id_(std::move(session_id)), run_id_(std::move(run_id)),
          released_(released) {}
    CodexThreadOwnerGuard(CodexThreadOwnerGuard&& other) noexcept;
    CodexThreadOwnerGuard& operator=(CodexThreadOwnerGuard&&) = delete;
    CodexThreadOwnerGuard(const CodexThreadOwnerGuard&) = delete;
    CodexThreadOwnerGuard& operator=(const CodexThreadOwnerGuard&) = delete;
    ~CodexThreadOwnerGuard();

    const std::string& thread_id() const { return thread_id_; }
    const std::string& session_id() const { return session_id_; }
    const std::string& run_id() const { return run_id_; }

private:
    std::string thread_id_, session_id_, run_id_;
    bool released_ = false;
};

std::expected<CodexThreadOwnerGuard, std::string> try_claim_codex_thread_owner(
    std::string_view thread_id, std::string_view session_id, std::string_view run_id,
    std::optional<std::uint32_t> process_id);

// Claims into an empty slot; a slot holding this thread already succeeds unchanged.
std::expected<void, std::string> ensure_codex_thread_owner(std::optional<CodexThreadOwnerGuard>& slot,
                                                           std::string_view thread_id, std::string_view session_id,
                                                           std::string_view run_id,
                                                           std::optional<std::uint32_t> process_id);

// Removes the owner only when it is this session and run.
void release_codex_thread_owner(std::string_view thread_id, std::string_view session_id, std::string_view run_id);

// Records the owner's new app-server process when the owner is this session and run.
void update_codex_thread_owner_process(std::string_view thread_id, std::string_view session_id,
                                       std::string_view run_id, std::optional<std::uint32_t> process_id);

// Removes the thread's owner when it is stale at `now_ms` and unchanged since it was judged.
void reclaim_stale_codex_thread_owner_if_needed(std::string_view thread_id, std::int64_t now_ms);

// A copy of the thread's owner.
std::optional<ActiveCodexThreadOwner> codex_thread_owner(std::string_view thread_id);

} // namespace tovalo::agents::codex::turns::lifecycle::thread_owners

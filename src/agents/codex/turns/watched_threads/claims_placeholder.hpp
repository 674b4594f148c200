// Stands in for the watched Codex child threads until the follower is built:
// nothing is watched, authorized or running, and no child write is authorized.
#pragma once

#include "agents/codex/turns/watched_threads/claims.hpp"

namespace tovalo::agents::codex::turns::watched_threads {

class PlaceholderWatchedThreads final : public WatchedThreads {
public:
    platform::async::Task<Result<std::unique_ptr<WatchedThreadClaim>>> acquire(std::string app_session_id,
                                                                                std::string thread_id) override;
    bool timeline_is_registered(std::string_view, std::string_view, std::string_view, std::string_view) override {
        return false;
    }
    bool timeline_is_authorized(std::string_view, std::string_view, std::string_view, std::string_view) override {
        return false;
    }
    std::optional<std::int64_t> active_started_at(std::string_view, std::string_view, std::string_view) override {
        return std::nullopt;
    }
    Result<bool> child_timeline_write_is_authorized(std::string_view, std::string_view, std::string_view,
                                                    std::string_view) override {
        return false;
    }
};

} // namespace tovalo::agents::codex::turns::watched_threads

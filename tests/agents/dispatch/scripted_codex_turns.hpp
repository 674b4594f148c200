// The running Codex turns as a test scripts them, installed for the process
// while it lives: a record per session id, copied out as the real registry does.
#pragma once

#include "agents/codex/turns/lifecycle/active_turns.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovalo::agents::dispatch::testing_support {

using codex::turns::lifecycle::active_turns::ActiveCodexAppServerTurn;

class ScriptedCodexTurns final : public codex::turns::lifecycle::active_turns::ActiveCodexTurnRegistry {
public:
    std::optional<ActiveCodexAppServerTurn> active_codex_app_server_turn(std::string_view session_id) override {
        std::lock_guard lock(mutex_);
        const auto found = turns_.find(std::string(session_id));
        if (found == turns_.end()) return std::nullopt;
        return found->second;
    }
    void put(const std::string& session, ActiveCodexAppServerTurn record) {
        std::lock_guard lock(mutex_);
        turns_.insert_or_assign(session, std::move(record));
    }
    void put(const std::string& session, std::string run, std::string thread, std::string turn) {
        ActiveCodexAppServerTurn record;
        record.run_id = std::move(run);
        record.thread_id = std::move(thread);
        record.turn_id = std::move(turn);
        put(session, std::move(record));
    }
    void remove(const std::string& session) {
        std::lock_guard lock(mutex_);
        turns_.erase(session);
    }

private:
    std::mutex mutex_;
    std::map<std::string, ActiveCodexAppServerTurn> turns_;
};

// Installs `turns` for the scope, the previous registry again after it.
class InstalledCodexTurns {
public:
    explicit InstalledCodexTurns(std::shared_ptr<ScriptedCodexTurns> turns)
        : previous_(codex::turns::lifecycle::active_turns::install_active_codex_turn_registry(std::move(turns))) {}
    ~InstalledCodexTurns() { codex::turns::lifecycle::active_turns::install_active_codex_turn_registry(previous_); }
    InstalledCodexTurns(const InstalledCodexTurns&) = delete;
    InstalledCodexTurns& operator=(const InstalledCodexTurns&) = delete;

private:
    std::shared_ptr<codex::turns::lifecycle::active_turns::ActiveCodexTurnRegistry> previous_;
};

} // namespace tovalo::agents::dispatch::testing_support

// Scripted Codex and Claude answers to the chat run registry's questions,
// installed for one test and put back after it.
#pragma once

#include "agents/claude/run/reclaim_veto.hpp"
#include "agents/codex/runs/cancellation.hpp"
#include "agents/codex/turns/lifecycle/run_markers.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::testing {

// Answers a chat run registry's questions from sets the test fills: each query looks up its pair
// of strings under one mutex and says yes only if the pair is present, so empty sets keep and veto
// nothing. Clearing a run is merely recorded for the test to read. InstalledRunBackEnds puts one
// such object in both the Codex and the Claude slot and restores the earlier occupants when its
// scope ends.
class ScriptedRunBackEnds final : public agents::codex::turns::lifecycle::CodexRunMarkers,
                                  public agents::claude::run::ClaudeRunReclaimVeto {
public:
    using Pair = std::pair<std::string, std::string>;

    bool codex_turn_keeps_chat_run(std::string_view s, std::string_view r) override { return has(codex_keeps, s, r); }
    bool codex_turn_vetoes_reclaim(std::string_view s, std::string_view r) override { return has(codex_vetoes, s, r); }
    // Leaves the sets alone: a cleared pair is still kept or vetoed if the test put it there.
    // Repeated calls are recorded each time, in call order.
    void clear_codex_app_server_run(std::string_view s, std::string_view r) override {
        std::lock_guard lock(mutex);
        cleared.emplace_back(s, r);
    }
    // Not scripted: the production check decides from the result itself.
    bool codex_send_result_has_active_turn(std::string_view s,
                                           const chat::contracts::ChatSendResult& result) override {
        return agents::codex::runs::cancellation::codex_send_result_has_active_turn(s, result);
    }
    bool run_vetoes_reclaim(std::string_view s, std::string_view r) override { return has(claude_vetoes, s, r); }

    std::vector<Pair> cleared_runs() {
        std::lock_guard lock(mutex);
        return cleared;
    }

    // Not recursive, and taken by the queries themselves: hold it to change a set while other
    // threads may ask, but release it before calling a method here.
    std::mutex mutex;
    std::set<Pair> codex_keeps;
    std::set<Pair> codex_vetoes;
    std::set<Pair> claude_vetoes;
    std::vector<Pair> cleared;

private:
    bool has(const std::set<Pair>& set, std::string_view s, std::string_view r) {
        std::lock_guard lock(mutex);
        return set.contains(Pair{s, r});
    }
};

// Installs `back_ends` for the scope's life.
class InstalledRunBackEnds {
public:
    // Each install call hands back what it replaced, which is kept for the destructor.
    explicit InstalledRunBackEnds(std::shared_ptr<ScriptedRunBackEnds> back_ends)
        : codex_(agents::codex::turns::lifecycle::install_codex_run_markers(back_ends)),
          claude_(agents::claude::run::install_claude_run_reclaim_veto(back_ends)) {}
    // Nested scopes must end in reverse order, or an outer one's back ends would be put back last.
    ~InstalledRunBackEnds() {
        agents::codex::turns::lifecycle::install_codex_run_markers(codex_);
        agents::claude::run::install_claude_run_reclaim_veto(claude_);
    }
    InstalledRunBackEnds(const InstalledRunBackEnds&) = delete;
    InstalledRunBackEnds& operator=(const InstalledRunBackEnds&) = delete;

private:
    std::shared_ptr<agents::codex::turns::lifecycle::CodexRunMarkers> codex_;
    std::shared_ptr<agents::claude::run::ClaudeRunReclaimVeto> claude_;
};

} // namespace tovalo::testing

/*
 * Keeps a process-wide cache of finished subagents and seen workflows, tells the host what it
 * already holds and folds the answer back in. One read runs from subagents through saved, which
 * builds the request from the cache and awaits the host, to keep_saved, which updates the cache
 * and returns records in the answer's order; fleet_of then joins them with the live run. The cache
 * is shared between calls: it is read under a shared lock and changed under an exclusive one, and
 * neither is held across an await.
 */
#include "agents/claude/subagents/saved.hpp"

#include "agents/claude/pool.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "agents/claude/subagents/live.hpp"
#include "agents/claude/transcript_host.hpp"
#include "agents/dispatch/session.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tovalo::agents::claude::subagents {

namespace {

using nlohmann::json;

// The cache entry of one conversation.
struct SavedEntry {
    // Holds no unfinished subagent: keep_saved erases an id once an answer brings it without an
    // outcome.
    std::map<std::string, Subagent> subagents;  // agentId to a finished subagent
    std::map<std::string, Workflow> workflows;  // runId to every workflow seen
};

// SAVED: sharded by conversation id, each shard behind a read-write lock.
struct SavedShard {
    std::shared_mutex lock;
    std::unordered_map<std::string, SavedEntry> entries;
};

constexpr std::size_t kSavedShards = 16;

std::array<SavedShard, kSavedShards>& saved_shards() {
    static std::array<SavedShard, kSavedShards> shards;
    return shards;
}

// The same id gives the same shard for the life of the process. A hash of 35 gives 35 % 16 = 3; a
// conversation with hash 19 shares shard 3 and its lock but has its own entry.
SavedShard& saved_shard(const std::string& claude_session_id) {
    return saved_shards()[std::hash<std::string>{}(claude_session_id) % kSavedShards];
}

// The answer's members, read in their order before anything is cached.
struct SavedAnswer {
    std::vector<std::string> ids;
    std::vector<std::string> files;
    std::vector<std::string> run_ids;
    std::vector<Subagent> subagents;
    std::vector<Workflow> workflows;
};

Result<SavedAnswer> read_saved_answer(const json& answer) {
    auto reader = TRY(platform::json::ObjectReader::open(answer, "struct SubagentsAnswer"));
    SavedAnswer out;
    out.ids = TRY(reader.string_array("ids"));
    out.files = TRY(reader.string_array("files"));
    out.run_ids = TRY(reader.string_array("runIds"));
    out.subagents = TRY(reader.field("subagents", [](const json& v) { return platform::json::read_array(v, read_subagent); }));
    out.workflows = TRY(reader.field("workflows", [](const json& v) { return platform::json::read_array(v, read_workflow); }));
    return out;
}

// A conversation without an entry sends three empty arrays. The lookup uses find, since operator[]
// would insert under a lock that only permits reading.
json saved_request(const std::string& cwd, const std::string& claude_session_id) {
    json known = json::array();
    json ended_runs = json::array();
    json open_runs = json::array();
    auto& shard = saved_shard(claude_session_id);
    {
        std::shared_lock guard(shard.lock);
        if (auto entry = shard.entries.find(claude_session_id); entry != shard.entries.end()) {
            for (const auto& [agent_id, subagent] : entry->second.subagents) {
                known.push_back({{"agentId", agent_id}, {"size", subagent.size ? json(*subagent.size) : json(nullptr)}});
            }
            // A run with an outcome goes to endedRuns, one without to openRuns.
            for (const auto& [run_id, workflow] : entry->second.workflows) {
                (workflow.outcome ? ended_runs : open_runs).push_back(run_id);
            }
        }
    }
    return json{{"method", "subagents"},   {"cwd", cwd},          {"sessionId", claude_session_id},
                {"known", std::move(known)}, {"endedRuns", std::move(ended_runs)}, {"openRuns", std::move(open_runs)}};
}

} // namespace

platform::async::Task<Result<SavedFleet>> saved(const TranscriptHost& host, std::string cwd,
                                                std::string claude_session_id) {
    json request = saved_request(cwd, claude_session_id);
    auto answer = co_await host.read(std::move(request));
    if (!answer) co_return Err(std::move(answer).error());
    co_return keep_saved(claude_session_id, std::move(*answer));
}

Result<SavedFleet> keep_saved(const std::string& claude_session_id, json answer) {
    SavedAnswer read = TRY(read_saved_answer(answer));

    std::unordered_map<std::string, Subagent> indexed;
    for (auto& subagent : read.subagents) {
        // If an agent id occurs twice in the answer, the later subagent replaces the earlier. The
        // id is copied first because the move takes the subagent's own id with it.
        std::string id = subagent.agent_id;
        indexed.insert_or_assign(std::move(id), std::move(subagent));
    }

    auto& shard = saved_shard(claude_session_id);
    std::unique_lock guard(shard.lock);
    SavedEntry& entry = shard.entries[claude_session_id];
    // The cache takes copies, since the answered subagents are moved into the result further down.
    // One without an outcome leaves the cache, so the next request does not name it as known.
    for (const auto& [agent_id, subagent] : indexed) {
        if (subagent.outcome) {
            entry.subagents.insert_or_assign(agent_id, subagent);
        } else {
            entry.subagents.erase(agent_id);
        }
    }
    // The new record replaces the cached one, but a missing tool use id, name, summary or phase
    // list is first filled from the cache. A cached run named A without an outcome, answered with
    // an outcome and no name, is stored as A with that outcome.
    for (auto& workflow : read.workflows) {
        if (auto cached = entry.workflows.find(workflow.run_id); cached != entry.workflows.end()) {
            const Workflow& before = cached->second;
            if (!workflow.tool_use_id) workflow.tool_use_id = before.tool_use_id;
            if (!workflow.name) workflow.name = before.name;
            if (!workflow.summary) workflow.summary = before.summary;
            if (workflow.phases.empty()) workflow.phases = before.phases;
        }
        std::string run_id = workflow.run_id;
        entry.workflows.insert_or_assign(std::move(run_id), std::move(workflow));
    }

    SavedFleet out;
    // The fresh answer wins over the cache, and an id found in neither is skipped. The answered
    // entry is erased once moved out, so a repeated id does not yield an emptied subagent: the
    // second time it comes from the cache if finished, else it adds nothing.
    for (const auto& id : read.ids) {
        if (auto answered = indexed.find(id); answered != indexed.end()) {
            out.subagents.push_back(std::move(answered->second));
            indexed.erase(answered);
        } else if (auto cached = entry.subagents.find(id); cached != entry.subagents.end()) {
            out.subagents.push_back(cached->second);
        }
    }
    for (const auto& run_id : read.run_ids) {
        if (auto cached = entry.workflows.find(run_id); cached != entry.workflows.end()) {
            out.workflows.push_back(cached->second);
        }
    }
    out.files = std::move(read.files);
    return out;
}

Fleet fleet_of(const std::optional<std::string>& app_session_id, SavedFleet saved, std::int64_t now) {
    FleetContext context;
    context.now = now;
    if (app_session_id) {
        live::LiveRun run = live::snapshot(*app_session_id);
        context.last_run_ended_at = live::ended_at(*app_session_id);
        // Must come before the loop, which moves workflows out of run.workflows.
        context.ended_agents = ended_agents(run.workflows);
        for (auto& [task_id, workflow] : run.workflows) {
            // The context keys live workflows by tool use id, not task id, so one without it has
            // no place there.
            if (!workflow.tool_use_id) continue;
            std::string tool_use_id = *workflow.tool_use_id;
            context.live_workflows.insert_or_assign(std::move(tool_use_id), std::move(workflow));
        }
        context.live_subagents = std::move(run.subagents);
    }
    return fleet(std::move(saved.subagents), std::move(saved.workflows), std::move(context));
}

platform::async::Task<Result<Fleet>> subagents(std::shared_ptr<platform::shell::AppHandle> app,
                                               std::optional<std::string> app_session_id, std::string cwd,
                                               std::string claude_session_id,
                                               runtime::process::ClaudeHostOptions options) {
    auto host = co_await TranscriptHost::open(app, options);
    if (!host) co_return Err(std::move(host).error());
    auto read = co_await saved(*host, std::move(cwd), std::move(claude_session_id));
    co_await TranscriptHost::close(std::move(*host));
    if (!read) co_return Err(std::move(read).error());
    // Read only after the host has answered, so a slow read does not leave `now` at the time the
    // request began.
    const auto clock = co_await platform::async::current_clock();
    co_return fleet_of(app_session_id, std::move(*read), live::epoch_ms(*clock));
}

platform::async::Task<Result<Listed>> agent_threads(std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string app_session_id,
                                                    runtime::process::ClaudeHostOptions options) {
    auto session = co_await dispatch::session(app, app_session_id);
    if (!session) co_return Err(std::move(session).error());
    auto database = pool(*app);
    if (!database) co_return Err(std::move(database).error());
    // The binding turns the app session id into the Claude session id, which names the
    // conversation in the cache and in the host request; the app id itself is still needed for the
    // live run.
    auto claude_session_id = co_await runtime::storage::binding(std::move(*database), app_session_id, options.runtime);
    if (!claude_session_id) co_return Err(std::move(claude_session_id).error());
    auto fleet = co_await subagents(app, app_session_id, session->project_directory, *claude_session_id, options);
    if (!fleet) co_return Err(std::move(fleet).error());
    co_return listed(*fleet, *claude_session_id);
}

#ifdef TOVALO_TEST_SEAMS
void reset_saved_for_tests() {
    for (auto& shard : saved_shards()) {
        std::unique_lock guard(shard.lock);
        shard.entries.clear();
    }
}
#endif

} // namespace tovalo::agents::claude::subagents

/*
 * Follows a turn's subagents and workflows through task messages and keeps two kinds of state.
 * What other tasks may read sits in a process-wide registry behind locks, while call ids, views
 * and settled marks belong to the RunSubagents object and have no lock. task_event records which
 * tool use started which subagent, and message needs that record to route a subagent's output into
 * its view. end removes the registry entry and stores the end time, which ended_at reads. No task
 * event should follow end, because it would register a new entry that a second end does not
 * remove.
 */
#include "agents/claude/subagents/live.hpp"

#include "chat/presentation/content/files/path_resolver/app_storage.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tovalo::agents::claude::subagents::live {

namespace {

using nlohmann::json;

// Held through a shared_ptr, so a task that already fetched the entry can go on using it after it
// left the registry. Writers take the lock exclusively, snapshot takes it shared.
struct LiveEntry {
    std::shared_mutex lock;
    LiveRun run;
};

// LIVE: the map's own mutex is held only to find, add or remove an entry;
// the entry's lock guards its run.
struct LiveRegistry {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<LiveEntry>> entries;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
LiveRegistry& live_registry() {
    static LiveRegistry registry;
    return registry;
}

// ENDED.
struct EndedTimes {
    std::mutex lock;
    std::unordered_map<std::string, std::int64_t> times;
};

EndedTimes& ended_times() {
    static EndedTimes ended;
    return ended;
}

// Lookup and creation happen under one hold of the mutex, so two callers asking for the same
// session get the same entry. The caller locks the entry itself only after this returns, which
// keeps a long entry lock from blocking other sessions. Without `create`, an unknown session gives
// null.
std::shared_ptr<LiveEntry> live_entry(const std::string& session_id, bool create) {
    auto& registry = live_registry();
    std::lock_guard guard(registry.lock);
    auto found = registry.entries.find(session_id);
    if (found != registry.entries.end()) return found->second;
    if (!create) return nullptr;
    auto entry = std::make_shared<LiveEntry>();
    registry.entries.emplace(session_id, entry);
    return entry;
}

void forget_live_entry(const std::string& session_id) {
    auto& registry = live_registry();
    std::shared_ptr<LiveEntry> removed;  // freed outside the registry's mutex
    // Locals are destroyed in reverse order, so this guard, declared after `removed`, unlocks
    // before the entry is released.
    std::lock_guard guard(registry.lock);
    if (auto found = registry.entries.find(session_id); found != registry.entries.end()) {
        removed = std::move(found->second);
        registry.entries.erase(found);
    }
}

// A string member trimmed; none when missing, not a string or blank.
std::optional<std::string> live_text(const json& message, std::string_view key) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_string()) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Only JSON non-negative integers count.
std::optional<std::uint64_t> live_count(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // JSON built in code from a signed integer is stored as signed even when it is positive, so 5
    // can arrive in either form. A float such as 5.0 is refused.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

// Both counts or none: a message with only one of them is treated as if it had no counts.
std::optional<std::pair<std::uint64_t, std::uint64_t>> live_counts(const json& object, std::string_view first,
                                                                   std::string_view second) {
    auto a = live_count(object, first);
    auto b = live_count(object, second);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

// An unknown word gives none, which callers treat as no status change. A paused task still counts
// as running.
std::optional<AgentThreadStatus> task_status(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text == "pending") return AgentThreadStatus::PendingInit;
    if (text == "running" || text == "paused") return AgentThreadStatus::Running;
    if (text == "stopped" || text == "killed") return AgentThreadStatus::Interrupted;
    if (text == "completed") return AgentThreadStatus::Completed;
    if (text == "failed") return AgentThreadStatus::Errored;
    return std::nullopt;
}

const json* live_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// PendingInit and Running are not ended. task_event uses this both to notice a task that runs
// again and to decide when a view should be settled.
bool is_ended(AgentThreadStatus status) {
    return status == AgentThreadStatus::Interrupted || status == AgentThreadStatus::Completed ||
           status == AgentThreadStatus::Errored;
}

// A workflow agent's new state from one progress element; none skips it.
std::optional<WorkflowAgent> workflow_agent_state(const json& element) {
    const json* state = live_member(element, "state");
    if (!state || !state->is_string()) return std::nullopt;
    const auto& text = state->get_ref<const std::string&>();
    WorkflowAgent agent;
    if (text == "start") {
        agent.state = WorkflowAgent::State::Started;
    } else if (text == "progress") {
        agent.state = WorkflowAgent::State::Progress;
        // Counts may be missing here; the element still moves the agent to the progress state.
        agent.counts = live_counts(element, "tokens", "toolCalls");
    } else if (text == "done" || text == "error") {
        agent.state = WorkflowAgent::State::Ended;
        agent.final_status = text == "done" ? AgentThreadStatus::Completed : AgentThreadStatus::Errored;
    } else {
        return std::nullopt;
    }
    return agent;
}

// Folds a list of agent states into the workflow and tells whether listings need a refresh. A
// state may only move forward: a late "start" after "progress" is skipped, and after "done" a
// later "error" changes nothing. This compares the State enumerators directly, so their declared
// order is part of the rule. An agent that merely started is stored without counting as a change.
bool workflow_progress(LiveWorkflow& workflow, const json& message) {
    bool changed = false;
    const json* progress = live_member(message, "workflow_progress");
    if (!progress || !progress->is_array()) return false;
    for (const auto& element : *progress) {
        const json* type = live_member(element, "type");
        if (!type || *type != "workflow_agent") continue;
        auto agent_id = live_text(element, "agentId");
        if (!agent_id) continue;
        auto next = workflow_agent_state(element);
        if (!next) continue;
        // Read now because `next` is moved from before the value is used.
        const bool started = next->state == WorkflowAgent::State::Started;
        auto known = workflow.agents.find(*agent_id);
        if (known == workflow.agents.end()) {
            workflow.agents.emplace(std::move(*agent_id), std::move(*next));
            changed = changed || !started;
            continue;
        }
        WorkflowAgent& stored = known->second;
        if (next->state < stored.state) continue;
        if (next->state > stored.state) {
            stored = std::move(*next);
            changed = changed || !started;
            continue;
        }
        // Same rank: only a running agent's counts move.
        if (next->state == WorkflowAgent::State::Progress && next->counts != stored.counts) {
            stored = std::move(*next);
            changed = true;
        }
    }
    return changed;
}

} // namespace

std::int64_t epoch_ms(const platform::async::Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

RunSubagents::RunSubagents(std::string session_id, std::shared_ptr<platform::async::Clock> clock)
    : session_id_(std::move(session_id)), clock_(std::move(clock)) {
    // Only removes the earlier entry; a new one appears with the first task event. The previous
    // end time stays until this turn ends.
    forget_live_entry(session_id_);
}

RunSubagents::RunSubagents(RunSubagents&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      clock_(std::move(other.clock_)),
      calls_(std::move(other.calls_)),
      views_(std::move(other.views_)),
      settled_(std::move(other.settled_)),
      ended_(other.ended_) {
    // `ended_` was copied above, before this line overwrites it. Without the mark, the destructor
    // of the moved-from object would run end with a session id in an unspecified state.
    other.ended_ = true;  // the moved-from shell owns nothing to end
}

// Has no effect when end was already called, since `ended_` guards it.
RunSubagents::~RunSubagents() { end(); }

std::optional<TaskChange> RunSubagents::task_event(const json& message, std::int64_t now) {
    if (!message.is_object()) return std::nullopt;
    const json* type = live_member(message, "type");
    const json* task_id_value = live_member(message, "task_id");
    if (!type || *type != "system" || !task_id_value || !task_id_value->is_string()) return std::nullopt;
    const std::string task_id = task_id_value->get<std::string>();

    // The entry is created here for any system message with a text task id, even one that is not
    // handled further down. The lock is then held until return, so readers see a message's changes
    // all at once.
    auto entry = live_entry(session_id_, true);
    std::unique_lock guard(entry->lock);
    LiveRun& run = entry->run;

    const json* subtype_value = live_member(message, "subtype");
    const std::string subtype = subtype_value && subtype_value->is_string() ? subtype_value->get<std::string>() : "";
    const json* task_type = live_member(message, "task_type");
    const bool is_workflow = run.workflows.contains(task_id);

    std::optional<AgentThreadStatus> status;
    // A notification carries its status at the top level, an update carries it inside "patch".
    if (subtype == "task_notification") {
        status = task_status(live_member(message, "status"));
    } else if (subtype == "task_updated") {
        const json* patch = live_member(message, "patch");
        status = task_status(patch ? live_member(*patch, "status") : nullptr);
    } else if (subtype == "task_progress" && is_workflow) {
        // Only workflows take this path; a subagent's progress falls through to the branch further
        // down.
        return TaskChange{.changed = workflow_progress(run.workflows.at(task_id), message)};
    } else if (subtype == "task_started" && task_type && *task_type == "local_workflow") {
        LiveWorkflow workflow;
        workflow.tool_use_id = live_text(message, "tool_use_id");
        workflow.name = live_text(message, "workflow_name");
        workflow.description = live_text(message, "description");
        TaskChange change{.changed = true};
        // The link is copied out before `workflow` is moved into the map. Without a tool use id
        // the workflow is still stored, but no tool call can be linked to it.
        if (workflow.tool_use_id) change.link = std::pair{*workflow.tool_use_id, SubagentLink{SubagentLink::Workflow{}}};
        // A repeated start replaces the workflow, including the agents gathered so far.
        run.workflows.insert_or_assign(task_id, std::move(workflow));
        return change;
    }

    // Whatever else arrives for a known workflow ends here, so its task id does not reach the
    // subagent branches.
    if (is_workflow) {
        if (!status) return TaskChange{};
        LiveWorkflow& workflow = run.workflows.at(task_id);
        // Compared before the assignment below, which would make both sides equal.
        TaskChange change{.changed = workflow.status != *status};
        workflow.status = *status;
        return change;
    }

    if (subtype == "task_started" && task_type && *task_type == "local_agent") {
        const auto existing = run.subagents.find(task_id);
        // Points into the map and is used only until the insert_or_assign below, which overwrites
        // what it refers to.
        const LiveSubagent* before = existing == run.subagents.end() ? nullptr : &existing->second;
        LiveSubagent next;
        next.agent_id = task_id;
        next.tool_use_id = live_text(message, "tool_use_id");
        if (!next.tool_use_id && before) next.tool_use_id = before->tool_use_id;
        // A start repeated for the same call while the subagent runs changes nothing, not even its
        // last activity. A missing tool use id was filled in above, so such a repeat also counts
        // as the same call. A new call id, or a subagent no longer running, goes on and starts it
        // again.
        if (before && before->status == AgentThreadStatus::Running && before->tool_use_id == next.tool_use_id) {
            return TaskChange{};
        }
        next.description = live_text(message, "description");
        next.subagent_type = live_text(message, "subagent_type");
        next.prompt = live_text(message, "prompt");
        // A restart may leave out texts the first start gave, so the known ones are kept. Usage is
        // not carried over.
        if (before) {
            if (!next.description) next.description = before->description;
            if (!next.subagent_type) next.subagent_type = before->subagent_type;
            if (!next.prompt) next.prompt = before->prompt;
        }
        // A restart keeps the first start time: started at 100 and again at 900, the subagent
        // still shows 100.
        next.started_at = before ? before->started_at : now;
        next.last_activity = now;
        next.status = AgentThreadStatus::Running;
        TaskChange change{.changed = true};
        if (next.tool_use_id) {
            // From now on message can route output of this call. A restart under another call adds
            // a second key for the same agent, and the old key stays.
            calls_.insert_or_assign(*next.tool_use_id, task_id);
            change.link = std::pair{*next.tool_use_id, SubagentLink{SubagentLink::Subagent{task_id, next.description}}};
        }
        run.subagents.insert_or_assign(task_id, std::move(next));
        // The restarted subagent will end again, and settle must then return true once more.
        settled_.erase(task_id);
        return change;
    }

    if (subtype == "task_progress") {
        auto known = run.subagents.find(task_id);
        if (known == run.subagents.end()) return std::nullopt;
        LiveSubagent& subagent = known->second;
        // Activity is recorded even when the result says nothing changed, so a later snapshot
        // shows the new time without a refresh being asked for.
        subagent.last_activity = now;
        const json* usage = live_member(message, "usage");
        auto counts = usage ? live_counts(*usage, "total_tokens", "tool_uses") : std::nullopt;
        if (!counts || counts == subagent.usage) return TaskChange{};
        subagent.usage = counts;
        return TaskChange{.changed = true};
    }

    if (subtype == "task_updated" || subtype == "task_notification") {
        auto known = run.subagents.find(task_id);
        if (known == run.subagents.end()) return std::nullopt;
        LiveSubagent& subagent = known->second;
        subagent.last_activity = now;
        // An update and a notification can both report "completed"; the second finds the status
        // already stored and reports no change, so the view is not asked to settle twice.
        if (!status || *status == subagent.status) return TaskChange{};
        // Worked out before the status is overwritten, because it needs the old one. An ended
        // subagent that is pending or running again loses its settled mark and its usage.
        const bool reopened = (*status == AgentThreadStatus::PendingInit || *status == AgentThreadStatus::Running) &&
                              is_ended(subagent.status);
        subagent.status = *status;
        if (reopened) {
            settled_.erase(task_id);
            subagent.usage.reset();
            return TaskChange{.changed = true};
        }
        TaskChange change{.changed = true};
        // Without a tool use id there is no entry in `calls_`, so no message was routed to a view
        // through this start.
        if (is_ended(*status) && subagent.tool_use_id) change.settle = task_id;
        return change;
    }
    return std::nullopt;
}

// Goes from the parent tool use id through `calls_` to the agent id, so the start event has to be
// handled before the subagent's messages. An unknown call gives none.
std::optional<std::string> RunSubagents::message(const json& message, std::int64_t now) {
    const json* parent = live_member(message, "parent_tool_use_id");
    if (!parent || !parent->is_string()) return std::nullopt;
    const auto call = calls_.find(parent->get<std::string>());
    if (call == calls_.end()) return std::nullopt;
    const std::string agent_id = call->second;

    // Looked up without creating, so a message that comes after the entry was removed does not
    // bring it back. The lock covers only the activity time and is released before the view is
    // folded.
    if (auto entry = live_entry(session_id_, false)) {
        std::unique_lock guard(entry->lock);
        if (auto live = entry->run.subagents.find(agent_id); live != entry->run.subagents.end()) {
            live->second.last_activity = now;
        }
    }

    // Views are made on the first message, so a subagent that has sent nothing has none.
    auto view = views_.find(agent_id);
    if (view == views_.end()) {
        projection::Projection fresh = projection::Projection{}.with_transcript(agent_id);
        // A subagent's projection keeps the messages that carry a parent tool use.
        fresh.subagent = true;
        fresh.storage = chat::presentation::content::files::path_resolver::SessionStorage::of_session(session_id_);
        view = views_.emplace(agent_id, std::move(fresh)).first;
    }
    view->second.message(message, projection::Operations{}, now);
    return agent_id;
}

const projection::Projection* RunSubagents::view(const std::string& agent_id) const {
    const auto found = views_.find(agent_id);
    return found == views_.end() ? nullptr : &found->second;
}

// The pointer stays valid while this object lives: `views_` erases nothing, and adding to a
// std::map does not move its elements.
projection::Projection* RunSubagents::view(const std::string& agent_id) {
    const auto found = views_.find(agent_id);
    return found == views_.end() ? nullptr : &found->second;
}

// Offers the link to every view, because a subagent may itself have made the call that started
// another one.
std::vector<std::string> RunSubagents::set_link(const std::string& tool_use_id, const SubagentLink& link) {
    std::vector<std::string> changed;
    for (auto& [agent_id, view] : views_) {
        if (view.set_link(tool_use_id, link)) changed.push_back(agent_id);
    }
    return changed;
}

bool RunSubagents::settle(const std::string& agent_id) { return settled_.insert(agent_id).second; }

std::vector<std::string> RunSubagents::unsettled() const {
    // Two calls can name one agent, and the set merges them. With t1 and t2 for a, t3 for b, and b
    // settled, the result is only a.
    std::set<std::string> open;
    for (const auto& [tool_use_id, agent_id] : calls_) {
        if (!settled_.contains(agent_id)) open.insert(agent_id);
    }
    return {open.begin(), open.end()};
}

std::optional<std::string> RunSubagents::agent_of_call(const std::string& tool_use_id) const {
    const auto found = calls_.find(tool_use_id);
    if (found == calls_.end()) return std::nullopt;
    return found->second;
}

bool RunSubagents::end() {
    if (ended_) return false;
    ended_ = true;
    // The entry goes before the time is stored, so whoever reads this turn's end time no longer
    // finds its live state. The registry's mutex is released again before the one for end times is
    // taken.
    forget_live_entry(session_id_);
    const std::int64_t now = epoch_ms(clock_ ? *clock_ : platform::async::Runtime::global().clock());
    auto& ended = ended_times();
    std::lock_guard guard(ended.lock);
    ended.times.insert_or_assign(session_id_, now);
    return true;
}

// Copies under the shared lock, so readers do not block each other and the caller needs no lock
// afterwards. If the turn ends meanwhile, the copy shows the last state.
LiveRun snapshot(std::string_view app_session_id) {
    auto entry = live_entry(std::string(app_session_id), false);
    if (!entry) return {};
    std::shared_lock guard(entry->lock);
    return entry->run;
}

// The time can belong to an earlier turn while a new one is running, because only end writes it.
std::optional<std::int64_t> ended_at(std::string_view app_session_id) {
    auto& ended = ended_times();
    std::lock_guard guard(ended.lock);
    const auto found = ended.times.find(std::string(app_session_id));
    if (found == ended.times.end()) return std::nullopt;
    return found->second;
}

#ifdef TOVALO_TEST_SEAMS
void reset_for_tests() {
    {
        auto& registry = live_registry();
        std::lock_guard guard(registry.lock);
        registry.entries.clear();
    }
    // The block above has already released the registry's mutex, so the two are not held together
    // here either.
    auto& ended = ended_times();
    std::lock_guard guard(ended.lock);
    ended.times.clear();
}
#endif

} // namespace tovalo::agents::claude::subagents::live

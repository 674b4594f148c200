/*
 * Runs the app tools that the Claude host asks for and sends each reply back to it.
 * AppToolCalls::start parses the event and spawns two tasks: the call, and a reaper that waits for
 * it and posts an End to a channel. completed takes one End from that channel and collect turns it
 * into success or an error. Alongside, CallThreads is fed with stream messages and records which
 * agent issued which tool use, so that a running call can wait there for its own id. Calls that
 * reuse a request id are told apart by serial.
 */
#include "agents/claude/run/app_tools.hpp"

#include "agents/claude/runtime/process.hpp"
#include "agents/claude/subagents/live.hpp"
#include "chat/send/request.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "utils/text/unicode.hpp"

#include <string_view>
#include <utility>

namespace tovalo::agents::claude::run::app_tools {

namespace {

// Returns a copy. A missing key, an explicit null and a `spec` that is not an object all give
// null.
nlohmann::json app_tools_member_or_null(const nlohmann::json& spec, const char* key) {
    if (!spec.is_object()) return nullptr;
    auto it = spec.find(key);
    return it == spec.end() ? nlohmann::json() : *it;
}

const char* app_tools_approval(const nlohmann::json& name) {
    if (name == "send_session_message") return "desktop";
    if (name == "maintain_sessions") return "read-only";
    return "agent";
}

// The type test has to come before get_ref, which throws when the value is not a text.
bool app_tools_text_is(const nlohmann::json& object, const char* key, std::string_view value) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

inline constexpr std::string_view kAppToolsLogTarget = "app::agents::claude::run::app_tools";

// One call: learn the calling agent when the tool needs it, run the tool and
// answer the host, also with a failed reply, so the host never waits in vain.
platform::async::Task<Result<std::string>> app_tools_call(std::string app_session_id, std::string run_id,
                                                          std::optional<std::string> project_directory,
                                                          ClaudeToolCall call, std::shared_ptr<CallThreads> threads,
                                                          std::shared_ptr<runtime::process::ClaudeHost> host) {
    std::optional<std::string> tool_use_id;
    // A blank id counts as none. Otherwise the untrimmed id is kept, since CallThreads finds
    // entries by exact text.
    if (call.tool_use_id && !utils::text::trim(*call.tool_use_id).empty()) tool_use_id = call.tool_use_id;
    std::optional<std::string> calling_agent;
    // Only this tool waits for its calling agent, for at most kCallingAgentWait; other tools start
    // at once.
    if (call.tool == "send_session_message" && tool_use_id) {
        calling_agent = co_await threads->calling_agent(*tool_use_id, kCallingAgentWait);
    }
    const std::string request_text = utils::ids::format_uuid(call.request_id);
    const std::string call_id = tool_use_id.value_or(request_text);
    LOG_DEBUG(kAppToolsLogTarget, "Claude tool call '{}' ({}) of session '{}', run '{}', agent '{}'", call_id,
              call.tool, app_session_id, run_id, calling_agent.value_or("lead"));
    // The session and run ids are moved away here, so the log line that reads them has to stay
    // above.
    const services::agent_tools::route::ClaudeAppToolRouting routing(
        services::agent_tools::route::AppToolRoute{std::move(app_session_id), std::move(run_id),
                                                   std::move(project_directory)},
        call_id, std::move(calling_agent));
    auto handled = co_await services::agent_tools::handle_tool_call(nlohmann::json(request_text), call.tool,
                                                                    std::move(call.arguments), routing);
    // A failing tool still produces a reply for the host, so its error does not end the call as
    // failed. Only a reply that could not be delivered does, and collect passes that error on.
    nlohmann::json reply = handled ? std::move(*handled)
                                   : services::agent_tools::tool_error_response(nlohmann::json(request_text),
                                                                                handled.error().to_string());
    auto sent = co_await host->request(tool_result_request(call.request_id, reply));
    if (!sent) co_return Err(std::move(sent).error());
    // The request id is the result because collect uses it to find the entry in calls_.
    co_return request_text;
}

platform::async::Task<void> app_tools_run(platform::async::Task<Result<std::string>> call,
                                          std::shared_ptr<std::optional<Result<std::string>>> outcome) {
    auto ended = co_await std::move(call);
    // Filled as the very last step, so an outcome that is still empty tells collect that the call
    // was stopped or broke off before it had a result.
    outcome->emplace(std::move(ended));
}

// Owns the receiver: a call aborted mid-wait returns before this branch ends.
platform::async::Task<void> app_tools_next_batch(platform::async::WatchReceiver<std::uint64_t> woken) {
    (void)co_await woken.changed();
}

// Runs as a task of its own because an aborted call cannot report its own end. stop_all relies on
// this: it waits for one End per started call, aborted ones included.
template <class End>
platform::async::Task<void> app_tools_reap(platform::async::TaskHandle<> task, End end,
                                           platform::async::UnboundedSender<End> ends) {
    end.joined = co_await task.join();
    (void)ends.send(std::move(end));
}

} // namespace

CallThreads::CallThreads() : batches_(platform::async::watch_channel<std::uint64_t>(0).first) {}

void CallThreads::observe(const nlohmann::json& message, const subagents::live::RunSubagents& subagents) {
    auto ids = tool_use_ids(message);
    // This also covers messages that are not objects, for which tool_use_ids returns nothing, so
    // the lookup below works on an object.
    if (ids.empty()) return;
    std::optional<std::string> agent;
    auto parent = message.find("parent_tool_use_id");
    if (parent != message.end() && parent->is_string()) {
        agent = subagents.agent_of_call(parent->get<std::string>());
        // The message belongs to a subagent that is not known yet. Nothing is recorded, because an
        // entry without an agent would credit the call to the lead. A waiting call keeps waiting
        // until a later message settles it or its time runs out.
        if (!agent) return;
    }
    insert(ids, agent);
}

// The entries are in the map before the batch number is sent, so a woken waiter finds them. The
// lock is released first, because the waiter's next step is to take it in find. A repeated id
// takes the agent given last.
void CallThreads::insert(const std::vector<std::string>& tool_use_ids, const std::optional<std::string>& agent) {
    std::uint64_t batch = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& id : tool_use_ids) agents_[id] = agent;
        batch = ++batch_count_;
    }
    batches_.send(batch);
}

// The two levels of optional differ: an empty outer one means the id has not been seen, an empty
// inner one that it was seen and belongs to the lead.
std::optional<std::optional<std::string>> CallThreads::find(const std::string& tool_use_id) const {
    std::lock_guard lock(mutex_);
    auto it = agents_.find(tool_use_id);
    if (it == agents_.end()) return std::nullopt;
    return it->second;
}

// An empty result has two meanings: the lead made the call, or the id did not turn up in time. The
// caller cannot tell them apart.
platform::async::Task<std::optional<std::string>> CallThreads::calling_agent(std::string tool_use_id,
                                                                             platform::async::Duration bound) {
    auto clock = co_await platform::async::current_clock();
    // Fixed once, so that batches with other ids do not extend the wait. With a bound of 2 s, a
    // batch after 1.5 s leaves 0.5 s for the next round.
    const auto deadline = clock->monotonic_now() + bound;
    for (;;) {
        // Registered before the look: a batch entered in between still wakes us.
        auto woken = batches_.subscribe();
        // The look comes before the time check, so an id that is already recorded is found even
        // with a bound of zero.
        if (auto found = find(tool_use_id)) co_return *found;
        const auto now = clock->monotonic_now();
        if (now >= deadline) co_return std::nullopt;
        auto changed = co_await platform::async::timeout(deadline - now, app_tools_next_batch(std::move(woken)));
        if (!changed) co_return std::nullopt;
    }
}

AppToolCalls::AppToolCalls(platform::async::Runtime* runtime)
    : runtime_(runtime), ends_(platform::async::unbounded_channel<End>()) {}

// Aborts without waiting, as a destructor cannot suspend. stop_all is the way to wait until the
// tasks have ended.
AppToolCalls::~AppToolCalls() {
    for (auto& [serial, call] : started_) {
        call.aborted->store(true);
        call.task.abort();
    }
}

Result<void> AppToolCalls::start(const chat::send::ChatSendRequest& request,
                                 std::optional<std::string> project_directory,
                                 std::shared_ptr<runtime::process::ClaudeHost> host,
                                 std::shared_ptr<CallThreads> threads, const nlohmann::json& event) {
    auto call = TRY(ClaudeToolCall::from_event(event));
    std::string key = utils::ids::format_uuid(call.request_id);
    // An id is refused only while it is in calls_. After cancel, or once its call was collected as
    // successful, it can be used again.
    if (calls_.contains(key)) return Err(AppError::validation_error(std::string(kDuplicateClaudeToolRequest)));
    auto& rt = platform::async::Runtime::or_global(runtime_);
    // Shared by the call task and its End, so the result can still be read after the task is gone.
    auto outcome = std::make_shared<std::optional<Result<std::string>>>();
    auto task = platform::async::spawn_with_handle(
        rt, app_tools_run(app_tools_call(request.session_id, request.run_id, std::move(project_directory),
                                         std::move(call), std::move(threads), std::move(host)),
                          outcome));
    // The copies in started_ and calls_ and the End share one abort flag, so setting it through
    // either map is seen by collect.
    Call entry{++next_serial_, task, std::make_shared<std::atomic<bool>>(false)};
    End end{entry.serial, key, entry.aborted, {}, outcome};
    platform::async::spawn(rt, app_tools_reap(task, std::move(end), ends_.first));
    // Two maps with different lifetimes: started_ keeps a call by serial until its End is handled,
    // while calls_ holds it by request id and lets go on cancel. A cancelled call is thus still
    // known to stop_all and the destructor.
    started_.emplace(entry.serial, entry);
    calls_.emplace(std::move(key), std::move(entry));
    ++running_;
    return {};
}

void AppToolCalls::cancel(std::string_view request_id) {
    auto it = calls_.find(std::string(request_id));
    if (it == calls_.end()) return;
    // The flag marks the coming End as wanted, so collect reports no error for it. started_ and
    // running_ stay as they are, because that End is still to be received.
    it->second.aborted->store(true);
    it->second.task.abort();
    calls_.erase(it);
}

void AppToolCalls::forget(std::uint64_t serial) {
    started_.erase(serial);
    // The guard keeps the unsigned count from wrapping, which would leave stop_all waiting for
    // ends that do not come.
    if (running_ != 0) --running_;
}

// Handles one ended call, a cancelled one included, so it has to be awaited again for the next.
platform::async::Task<Result<void>> AppToolCalls::completed() {
    auto next = co_await ends_.second.recv();
    if (!next) co_return Err(AppError::internal_error("Claude app tool failed: the call tasks are gone"));
    co_return collect(std::move(*next));
}

Result<void> AppToolCalls::collect(End end) {
    // Comes before the early returns, so that the count also drops for cancelled and failed calls.
    forget(end.serial);
    // An abort outweighs whatever the call achieved: even if it failed before the abort took
    // effect, its error is dropped.
    if (end.aborted->load()) return Result<void>{};
    // Two ways to end without a result: the join itself failed and carries a reason, or the task
    // ended with the outcome still empty.
    if (!end.joined || !*end.outcome) {
        const std::string why = end.joined ? std::string("the call ended without a result") : end.joined.error();
        return Err(AppError::internal_error("Claude app tool failed: " + why));
    }
    auto& outcome = **end.outcome;
    if (!outcome) return Err(outcome.error());
    // A cancelled and restarted id keeps its newer call.
    auto it = calls_.find(*outcome);
    if (it != calls_.end() && it->second.serial == end.serial) calls_.erase(it);
    return Result<void>{};
}

// Aborts everything first and then waits, so the calls wind down together and not one after
// another. Calls cancelled earlier are waited for as well, and the errors of ended calls are
// discarded.
platform::async::Task<void> AppToolCalls::stop_all() {
    for (auto& [serial, call] : started_) {
        call.aborted->store(true);
        call.task.abort();
    }
    while (running_ != 0) {
        auto next = co_await ends_.second.recv();
        if (!next) break;
        forget(next->serial);
    }
    calls_.clear();
}

Result<ClaudeToolCall> ClaudeToolCall::from_event(const nlohmann::json& event) {
    auto reader = platform::json::ObjectReader::open(event, "struct ClaudeToolCall");
    if (!reader) return Err(std::move(reader).error());
    auto kind = reader->string("event");
    if (!kind) return Err(std::move(kind).error());
    auto request_text = reader->string("requestId");
    if (!request_text) return Err(std::move(request_text).error());
    auto request_id = utils::ids::parse_uuid(*request_text);
    if (!request_id) {
        return Err(AppError::json_error("invalid value: string \"" + *request_text + "\", expected a UUID"));
    }
    // May be absent without an error; such a call runs under its request id and without a calling
    // agent.
    auto tool_use_id = reader->optional_string("toolUseId");
    if (!tool_use_id) return Err(std::move(tool_use_id).error());
    auto tool = reader->string("tool");
    if (!tool) return Err(std::move(tool).error());
    auto arguments = reader->required("arguments");
    if (!arguments) return Err(std::move(arguments).error());
    // The kind is checked last, so an event of another kind that also lacks a field is reported
    // for the field.
    if (*kind != "toolCall") return Err(AppError::validation_error("Invalid Claude tool event."));
    return ClaudeToolCall{*request_id, std::move(*tool_use_id), std::move(*tool), **arguments};
}

nlohmann::json capability_list(const services::agent_tools::AppToolBundle& bundle) {
    auto tools = nlohmann::json::array();
    for (const auto& spec : bundle.tools) {
        auto name = app_tools_member_or_null(spec, "name");
        // Chosen before the name is moved into the new object. Names that are missing or not a
        // text match neither special case and get "agent".
        const char* approval = app_tools_approval(name);
        tools.push_back(nlohmann::json{{"name", std::move(name)},
                                       {"description", app_tools_member_or_null(spec, "description")},
                                       {"inputSchema", app_tools_member_or_null(spec, "inputSchema")},
                                       {"approval", approval}});
    }
    return nlohmann::json{{"instructions", bundle.instructions}, {"tools", std::move(tools)}};
}

platform::async::Task<nlohmann::json> capabilities(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::shared_ptr<db_utils::SettingsRepository> settings) {
    co_return capability_list(co_await services::agent_tools::capabilities(std::move(app), std::move(settings)));
}

// Only the reply's "result" is passed on, under the request's own id. A reply without one sends
// null.
nlohmann::json tool_result_request(const utils::ids::Uuid& request_id, const nlohmann::json& reply) {
    return nlohmann::json{{"method", "toolResult"},
                          {"requestId", utils::ids::format_uuid(request_id)},
                          {"result", app_tools_member_or_null(reply, "result")}};
}

// Ids arrive in two shapes: a stream event that starts a tool_use block carries at most one, a
// complete assistant message may carry several. The same id can come through both, which is
// harmless because CallThreads just sets its entry again.
std::vector<std::string> tool_use_ids(const nlohmann::json& message) {
    std::vector<std::string> ids;
    if (!message.is_object()) return ids;
    if (app_tools_text_is(message, "type", "stream_event")) {
        auto event = message.find("event");
        // Other stream events, such as those that continue a block, name no new tool use.
        if (event == message.end() || !event->is_object() || !app_tools_text_is(*event, "type", "content_block_start")) {
            return ids;
        }
        auto block = event->find("content_block");
        if (block == event->end() || !block->is_object() || !app_tools_text_is(*block, "type", "tool_use")) return ids;
        auto id = block->find("id");
        if (id != block->end() && id->is_string()) ids.push_back(id->get<std::string>());
        return ids;
    }
    if (app_tools_text_is(message, "type", "assistant")) {
        auto inner = message.find("message");
        if (inner == message.end() || !inner->is_object()) return ids;
        auto content = inner->find("content");
        if (content == inner->end() || !content->is_array()) return ids;
        for (const auto& item : *content) {
            // Text and other content items are passed over, so a message with a text and two
            // tool_use items gives two ids, in their order.
            if (!item.is_object() || !app_tools_text_is(item, "type", "tool_use")) continue;
            auto id = item.find("id");
            if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
        }
    }
    return ids;
}

} // namespace tovalo::agents::claude::run::app_tools

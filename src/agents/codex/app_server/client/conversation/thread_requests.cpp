// The requests that address one Codex thread as a whole.
#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/threads.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/json_members.hpp"
#include "platform/async/runtime.hpp"
#include "agents/codex/app_server/options.hpp"
#include "agents/codex/app_server/requests/request_payloads.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace tovalo::agents::codex::app_server {

using json = nlohmann::json;
using platform::async::Task;
using client::conversation::threads::CodexThreadHistoryMode;

namespace {

using json_members::member;
using json_members::string_member;

// An empty path counts as not absolute, so a history source without a path is refused by
// read_thread_at_path.
bool absolute(const std::string& path) { return !path.empty() && std::filesystem::path(path).is_absolute(); }

} // namespace

// Returns a copy of the reply's "thread" object, without the envelope around it. Callers that need
// just the thread's own fields, such as thread_history_mode, pass false for include_turns.
Task<Result<json>> CodexAppServerClient::read_thread(std::string thread_id, bool include_turns) {
    json params = json::object();
    params["threadId"] = std::move(thread_id);
    params["includeTurns"] = include_turns;
    auto result = co_await request("thread/read", std::move(params));
    if (!result) co_return Err(std::move(result).error());
    const json* thread = member(*result, "thread");
    if (!thread) co_return Err(AppError::external_service_error("thread/read returned no thread"));
    co_return *thread;
}

Task<Result<CodexThreadHistoryMode>> CodexAppServerClient::thread_history_mode(std::string thread_id) {
    // thread_id is copied into the call, not moved, because the error for an unsupported mode
    // names it afterwards.
    auto thread = co_await read_thread(thread_id, false);
    if (!thread) co_return Err(std::move(thread).error());
    co_return client::conversation::threads::thread_history_mode_of(*thread, thread_id);
}

Task<Result<json>> CodexAppServerClient::list_thread_items(std::string thread_id, std::optional<std::string> path,
                                                            std::vector<db_utils::CodexHistorySource> sources,
                                                            std::optional<std::string> cursor,
                                                            std::uint64_t page_size) {
    json params = client::conversation::threads::thread_items_params(thread_id, path, sources, cursor, page_size);
    co_return co_await request("thread/items/list", std::move(params));
}

// Starts a thread without a config of its own; whatever the options put into the params is sent
// unchanged.
Task<Result<std::string>> CodexAppServerClient::start_thread(options::CodexAppServerRequestOptions request) {
    co_return co_await start_thread_with_config(std::move(request), std::nullopt);
}

// The order of the writes decides which value wins: the two fixed members come first, the request
// options can overwrite them, and a given config replaces any "config" member the options may have
// set.
Task<Result<std::string>> CodexAppServerClient::start_thread_with_config(
    options::CodexAppServerRequestOptions request_options, std::optional<json> config) {
    json params = json::object();
    params["experimentalRawEvents"] = false;
    params["historyMode"] = "paginated";
    options::apply_thread_start_options(params, request_options);
    if (config) params["config"] = std::move(*config);
    auto result = co_await request("thread/start", std::move(params));
    if (!result) co_return Err(std::move(result).error());
    co_return requests::request_payloads::thread_id_from_response(*result, "thread/start");
}

// Reads a thread from named files and accepts the answer just when it is the thread asked for.
// Both the path and the sources are checked before anything is sent, so a refused call never
// reaches the app-server.
Task<Result<json>> CodexAppServerClient::read_thread_at_path(std::string thread_id, std::string path,
                                                              std::vector<db_utils::CodexHistorySource> sources) {
    bool all_absolute = absolute(path);
    // One relative path is enough to refuse the whole call: with an absolute main path and sources
    // "/a.jsonl" and "b.jsonl", the result is false. With no sources, the main path alone decides.
    for (const auto& source : sources) all_absolute = all_absolute && absolute(source.rollout_path);
    if (!all_absolute) {
        co_return Err(AppError::validation_error("Exact-path thread read requires absolute JSONL paths"));
    }
    json params = json::object();
    // Copied, since the id in the reply is compared with thread_id below.
    params["threadId"] = thread_id;
    params["path"] = std::move(path);
    params["historySources"] = options::history_sources_json(sources);
    auto result = co_await request("thread/source/read", std::move(params));
    if (!result) co_return Err(std::move(result).error());
    const json* thread = member(*result, "thread");
    if (!thread) co_return Err(AppError::external_service_error("thread/source/read returned no thread"));
    const std::string* id = string_member(*thread, "id");
    // A thread without an id is treated like a wrong one, so the caller never gets content whose
    // identity is unconfirmed.
    if (!id || *id != thread_id) {
        co_return Err(AppError::external_service_error(
            "thread/source/read returned a different thread for the named JSONL source"));
    }
    co_return *thread;
}

// Takes a snapshot of the cached settings, sends the unload, then either puts the snapshot back or
// clears the caches. The snapshot has to come before the request, because afterwards the actor may
// already have dropped the entries.
Task<Result<void>> CodexAppServerClient::unload_thread(std::string thread_id) {
    // The actor drops the thread's cached settings as it sends the unload; a
    // thread the app-server failed to unload keeps the settings it runs with,
    // so they are put back unless newer ones arrived meanwhile.
    auto& threads = *shared_->publishers.thread_settings;
    auto& turns = *shared_->publishers.turn_settings;
    const auto thread_settings = threads.get(thread_id);
    std::vector<std::pair<types::notifications::TurnRouteKey, notifications::settings::CodexAppServerEffectiveThreadSettings>>
        turn_settings;
    // The matching keys are collected first and looked up one by one; a key whose settings are no
    // longer found is skipped, so the snapshot holds complete pairs.
    for (auto& key : turns.keys_where([&](const auto& k) { return k.thread_id == thread_id; })) {
        if (auto settings = turns.get(key)) turn_settings.emplace_back(std::move(key), std::move(*settings));
    }
    json params = json::object();
    params["threadId"] = thread_id;
    auto result = co_await request("thread/unload", std::move(params));
    if (!result) {
        // put_if_absent leaves an entry alone that was stored while the request was waiting; a
        // plain overwrite would bring back older settings.
        if (thread_settings) threads.put_if_absent(thread_id, *thread_settings);
        for (auto& [key, settings] : turn_settings) turns.put_if_absent(key, std::move(settings));
        co_return Err(std::move(result).error());
    }
    // Removed again after success, because settings may have been stored for the thread between
    // the actor's drop and this reply.
    shared_->publishers.thread_settings->remove(thread_id);
    actor::settings::remove_effective_turn_settings_for_thread(*shared_->publishers.turn_settings, thread_id);
    co_return Result<void>{};
}

namespace {

// The first two steps of a revert: the thread resumed and its latest turn,
// which must have ended. THREAD_NOT_FOUND is left to the caller.
Task<Result<std::string>> latest_turn_steps(CodexAppServerClient& client, std::string thread_id) {
    json resume = json::object();
    resume["threadId"] = thread_id;
    // The resume needs no turns in its reply, as the latest one is fetched by the list request
    // that follows.
    resume["excludeTurns"] = true;
    auto resumed = co_await client.request("thread/resume", std::move(resume));
    if (!resumed) co_return Err(std::move(resumed).error());

    json list = json::object();
    list["threadId"] = thread_id;
    // Descending order with a limit of one makes the front element of the reply the newest turn.
    list["limit"] = 1;
    list["sortDirection"] = "desc";
    auto listed = co_await client.request("thread/turns/list", std::move(list));
    if (!listed) co_return Err(std::move(listed).error());
    const json* data = member(*listed, "data");
    // A missing list, a value that is not an array and an empty array all end in the same error,
    // so front() below always has an element.
    if (!data || !data->is_array() || data->empty()) {
        co_return Err(AppError::invalid_response("No turn is available to edit"));
    }
    const json& latest = data->front();
    const std::string* status = string_member(latest, "status");
    // Just "inProgress" blocks the edit; a turn with another status, or with none, passes.
    if (status && *status == "inProgress") {
        co_return Err(AppError::validation_error("Wait for the current turn to stop before editing it"));
    }
    const std::string* turn_id = string_member(latest, "id");
    // The id goes into the revert request as the point to revert to, so a blank one is refused
    // here.
    if (!turn_id || utils::text::is_blank(*turn_id)) {
        co_return Err(AppError::invalid_response("Latest turn has no ID"));
    }
    co_return *turn_id;
}

// Sends the revert alone and drops the content of the reply; success or the error is all that
// callers get. It does not check whether the turn is running or is the latest.
Task<Result<void>> revert_before(CodexAppServerClient& client, std::string thread_id, std::string turn_id) {
    json revert = json::object();
    revert["threadId"] = std::move(thread_id);
    revert["beforeTurnId"] = std::move(turn_id);
    auto done = co_await client.request("thread/revert", std::move(revert));
    if (!done) co_return Err(std::move(done).error());
    co_return Result<void>{};
}

// The three steps of a revert; THREAD_NOT_FOUND from any of them is left to
// the caller.
Task<Result<std::string>> revert_steps(CodexAppServerClient& client, std::string thread_id) {
    auto latest = co_await latest_turn_steps(client, thread_id);
    if (!latest) co_return Err(std::move(latest).error());
    // The turn id is copied into the call because it is also the return value once the revert has
    // succeeded.
    auto reverted = co_await revert_before(client, std::move(thread_id), *latest);
    if (!reverted) co_return Err(std::move(reverted).error());
    co_return std::move(*latest);
}

} // namespace

// Returns the id of the reverted turn, or an empty optional when the app-server does not know the
// thread. Other failures stay errors, so a caller can tell a lost thread from a revert that was
// refused.
Task<Result<std::optional<std::string>>> CodexAppServerClient::revert_latest_turn(std::string thread_id) {
    auto reverted = co_await revert_steps(*this, std::move(thread_id));
    if (reverted) co_return std::optional<std::string>(std::move(*reverted));
    if (reverted.error().kind() == ErrorKind::CodexAppServerThreadNotFound) co_return std::optional<std::string>();
    co_return Err(std::move(reverted).error());
}

// Runs the lookup half of revert_latest_turn and maps the results the same way, but sends no
// revert. The thread is still resumed on the way, and a running turn is still an error.
Task<Result<std::optional<std::string>>> CodexAppServerClient::latest_turn_to_revert(std::string thread_id) {
    auto latest = co_await latest_turn_steps(*this, std::move(thread_id));
    if (latest) co_return std::optional<std::string>(std::move(*latest));
    if (latest.error().kind() == ErrorKind::CodexAppServerThreadNotFound) co_return std::optional<std::string>();
    co_return Err(std::move(latest).error());
}

// Gives three answers besides errors: true when the turn was reverted, false when only_if_latest
// is set and another turn is the latest, and empty when the thread is not found. For example,
// asking for t1 while t2 is the latest gives false and sends no revert.
Task<Result<std::optional<bool>>> CodexAppServerClient::revert_turn(std::string thread_id, std::string turn_id,
                                                                   bool only_if_latest) {
    if (only_if_latest) {
        // thread_id is copied here because the revert below still needs it.
        auto latest = co_await latest_turn_steps(*this, thread_id);
        if (!latest) {
            if (latest.error().kind() == ErrorKind::CodexAppServerThreadNotFound) co_return std::optional<bool>();
            co_return Err(std::move(latest).error());
        }
        if (*latest != turn_id) co_return std::optional<bool>(false);
    }
    // Without only_if_latest this is the sole request, with no resume and no status check before
    // it.
    auto reverted = co_await revert_before(*this, std::move(thread_id), std::move(turn_id));
    if (!reverted) {
        if (reverted.error().kind() == ErrorKind::CodexAppServerThreadNotFound) co_return std::optional<bool>();
        co_return Err(std::move(reverted).error());
    }
    co_return std::optional<bool>(true);
}

// Waits for the reply but reads nothing from it, and does not touch the cached settings itself.
Task<Result<void>> CodexAppServerClient::update_thread_settings(std::string thread_id,
                                                                options::CodexAppServerThreadSettingsUpdate update) {
    auto result = co_await request("thread/settings/update", options::thread_settings_update_params(thread_id, update));
    if (!result) co_return Err(std::move(result).error());
    co_return Result<void>{};
}

} // namespace tovalo::agents::codex::app_server

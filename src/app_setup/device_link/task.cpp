/*
 * Decides whether a new connection task is needed and makes sure that a new one follows the end of
 * the old. Each decision gets a generation number: prepare_connection_start hands it out,
 * replace_connection_task checks it before and after waiting for the previous task, and
 * finish_connection_task uses it to clear only its own traces. server_url_mutex guards the
 * decision (URL, running flag, generation), task_mutex the stored handle; the two are never held
 * together here.
 */
#include "app_setup/device_link/task.hpp"

#include "app_setup/device_link/task_state.hpp"

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/device_link_client/client.hpp"

#include <atomic>
#include <mutex>

namespace tovalo::app_setup::device_link {

namespace async = platform::async;

namespace {
constexpr std::string_view kTaskLogTarget = "app::app_setup::device_link::task";
}

std::shared_ptr<DeviceLinkTaskState> device_link_task_state(platform::shell::AppHandle& app) {
    if (auto state = app.try_state<DeviceLinkTaskState>()) return state;
    // Two first callers may both get here; the loser's object is dropped, and reading the state
    // again gives both the same one, and with it the same locks.
    app.manage<DeviceLinkTaskState>(std::make_shared<DeviceLinkTaskState>());
    return app.try_state<DeviceLinkTaskState>();
}

std::optional<std::uint64_t> prepare_connection_start(platform::shell::AppHandle& app, const std::string& server_url) {
    bool connected = false;
    bool stale = false;
    // The client's own lock is taken and released before ours.
    if (auto client = app.try_state<services::device_link_client::DeviceLinkClient>()) {
        connected = client->is_connected();
        stale = client->transport_is_stale(kStaleTransportLimit);
    }
    auto state = device_link_task_state(app);
    std::lock_guard lock(state->server_url_mutex);
    // The first start has no stored URL and so counts as changed.
    const bool changed = !state->server_url || *state->server_url != server_url;
    state->server_url = server_url;
    const bool running = state->running.load();
    // A link that is running, connected and on the same server is left alone unless it is stale.
    // Running but not connected starts again, and so does a stale link even if the other three
    // conditions hold.
    const bool start = !(running && connected && !changed) || stale;
    if (!start) {
        LOG_INFO(kTaskLogTarget, "DeviceLinkClient already running, skipping start");
        return std::nullopt;
    }
    if (running) {
        if (changed) {
            LOG_INFO(kTaskLogTarget, "DeviceLinkClient server URL changed, restarting");
        } else if (stale) {
            LOG_WARN(kTaskLogTarget, "DeviceLinkClient transport is stale, restarting max_idle_ms={}",
                     kStaleTransportLimit.count());
        } else {
            LOG_INFO(kTaskLogTarget, "DeviceLinkClient task is running without an active WebSocket, restarting");
        }
    }
    // Set at the decision, before any task exists, so the flag also covers the time spent waiting
    // for the old task.
    state->running.store(true);
    // fetch_add returns the old value: with the counter at 4 this start becomes generation 5, and
    // work still under way for 4 is outdated from then on.
    return state->task_generation.fetch_add(1) + 1;
}

async::Task<Result<void>> restart_client(std::string server_url, std::shared_ptr<platform::shell::AppHandle> app,
                                         std::uint64_t transport_generation) {
    auto result = co_await services::device_link_client::start_device_link_client(std::move(server_url), std::move(app),
                                                                                 transport_generation);
    co_return result;
}

namespace {

async::Task<void> connection_task(std::string server_url, std::shared_ptr<platform::shell::AppHandle> app,
                                  std::uint64_t transport_generation, std::uint64_t generation,
                                  async::OneshotSender<bool> ended) {
    auto result = co_await restart_client(std::move(server_url), app, transport_generation);
    if (!result) LOG_ERROR(kTaskLogTarget, "DeviceLinkClient error: {}", result.error().debug_string());
    // Comes before the signal, so whoever waits for this end finds the state already cleaned up.
    finish_connection_task(*app, generation);
    ended.send(true);
}

} // namespace

async::Task<void> replace_connection_task(std::shared_ptr<platform::shell::AppHandle> app, std::string server_url,
                                          std::uint64_t generation, std::uint64_t transport_generation) {
    auto state = device_link_task_state(*app);
    if (state->task_generation.load() != generation) {
        LOG_WARN(kTaskLogTarget, "Ignoring stale DeviceLinkClient spawn request generation={}", generation);
        co_return;
    }
    std::optional<ConnectionTaskHandle> previous;
    {
        std::lock_guard lock(state->task_mutex);
        // Taken out under the lock and awaited after it is released: a mutex held across the wait
        // would block finish_connection_task, which the old task must pass before it can signal.
        previous.swap(state->connection_task);
    }
    if (previous) {
        // Its transport was disconnected, so its connection loop ends on its own.
        auto ended = co_await previous->ended->receive();
        // An empty answer means the sender went away without sending. That is logged, and the
        // replacement goes on, since the old task is over either way.
        if (!ended)
            LOG_WARN(kTaskLogTarget, "DeviceLinkClient task failed while stopping: {}",
                     "the task ended without returning");
    }
    // Checked again because a newer decision may have been made during the wait; that one then
    // starts its own task, and this request stores nothing.
    if (state->task_generation.load() != generation) {
        LOG_WARN(kTaskLogTarget, "Ignoring stale DeviceLinkClient replacement request generation={}", generation);
        co_return;
    }
    auto channel = async::oneshot<bool>();
    ConnectionTaskHandle handle{generation, std::make_shared<async::OneshotReceiver<bool>>(std::move(channel.second))};
    {
        // Stored before the task starts, so its finish always finds its own handle.
        std::lock_guard lock(state->task_mutex);
        state->connection_task = std::move(handle);
    }
    async::spawn(connection_task(std::move(server_url), app, transport_generation, generation, std::move(channel.first)));
}

void finish_connection_task(platform::shell::AppHandle& app, std::uint64_t generation) {
    auto state = device_link_task_state(app);
    {
        std::lock_guard lock(state->task_mutex);
        // The handle may already have been taken by a replacement or belong to a newer task, so
        // both cases are ruled out before the reset.
        if (state->connection_task && state->connection_task->generation == generation) state->connection_task.reset();
    }
    std::lock_guard lock(state->server_url_mutex);
    // Compared under the mutex that prepare_connection_start holds while raising the number, so no
    // new decision can slip in between check and store. If task 4 ends after 5 was decided, the
    // flag stays true for 5.
    if (state->task_generation.load() == generation) state->running.store(false);
}

bool connection_task_running(platform::shell::AppHandle& app) { return device_link_task_state(app)->running.load(); }

std::uint64_t connection_task_generation(platform::shell::AppHandle& app) {
    return device_link_task_state(app)->task_generation.load();
}

} // namespace tovalo::app_setup::device_link

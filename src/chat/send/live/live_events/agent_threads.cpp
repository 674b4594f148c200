#include "chat/send/live/live_events/agent_threads.hpp"

#include "chat/runs/stream_events/stream_events.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovalo::chat::send::live::live_events::agent_threads {

namespace {

constexpr std::string_view kAgentThreadsLogTarget = "app::chat::send::live::live_events::agent_threads";
constexpr auto kAgentThreadsSignalWindow = std::chrono::seconds(1);

struct SignalWindow {
    platform::async::Clock::MonoTime start;
    bool trailing_scheduled = false;
};

// SIGNALS: held only to read and change windows, never across an emission
// or a sleep.
struct AgentThreadsSignals {
    std::mutex mutex;
    std::unordered_map<std::string, SignalWindow> windows;
};

AgentThreadsSignals& signals() {
    // Leaked on purpose: a trailing signal's sleep may end during static destruction.
    static auto* const state = new AgentThreadsSignals();
    return *state;
}

platform::async::Clock::MonoTime signal_clock_now() {
    return platform::async::Runtime::global().clock().monotonic_now();
}

platform::async::Task<void> emit_trailing_signal(std::shared_ptr<platform::shell::AppHandle> app,
                                                 std::string session_id, platform::async::Clock::MonoTime due) {
    co_await platform::async::sleep_until(due);
    {
        auto& s = signals();
        std::lock_guard lock(s.mutex);
        s.windows.insert_or_assign(session_id, SignalWindow{signal_clock_now(), false});
    }
    emit_signal(*app, session_id);
}

} // namespace

void emit_signal(platform::shell::AppHandle& app, std::string_view app_session_id) {
    nlohmann::json payload = {{"event", "agent-threads"},
                              {"appSessionId", app_session_id},
                              {"threadId", nullptr},
                              {"timestamp", runs::stream_events::epoch_ms_now()}};
    runs::stream_events::emit_chat_stream_event(app, std::move(payload));
}

void emit_agent_threads_changed(platform::shell::AppHandle& app, std::string_view app_session_id) {
    auto shared = app.weak_from_this().lock();
    // The end of the window, floored at now: a deadline rather than a delay,
    // so that the task's own start does not shift it.
    std::optional<platform::async::Clock::MonoTime> trailing_due;
    {
        auto& s = signals();
        std::lock_guard lock(s.mutex);
        const auto now = signal_clock_now();
        std::erase_if(s.windows, [&](const auto& entry) {
            return !entry.second.trailing_scheduled && now - entry.second.start >= kAgentThreadsSignalWindow;
        });
        const auto found = s.windows.find(std::string(app_session_id));
        if (found == s.windows.end()) {
            s.windows.emplace(std::string(app_session_id), SignalWindow{now, false});
        } else if (found->second.trailing_scheduled) {
            return;
        } else if (!shared) {
            // No task can hold a handle that is not shared: the first change
            // after this window signals instead.
            LOG_ERROR(kAgentThreadsLogTarget,
                      "Cannot schedule the trailing agent threads signal: the application handle is not shared");
            return;
        } else {
            found->second.trailing_scheduled = true;
            trailing_due = std::max(found->second.start + kAgentThreadsSignalWindow, now);
        }
    }
    if (trailing_due) {
        platform::async::spawn(emit_trailing_signal(std::move(shared), std::string(app_session_id), *trailing_due));
        return;
    }
    emit_signal(app, app_session_id);
}

#ifdef TOVALO_TEST_SEAMS
void reset_agent_threads_signals_for_tests() {
    auto& s = signals();
    std::lock_guard lock(s.mutex);
    s.windows.clear();
}
#endif

} // namespace tovalo::chat::send::live::live_events::agent_threads

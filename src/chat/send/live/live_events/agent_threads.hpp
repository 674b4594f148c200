// The signal that a session's agent threads changed ("agent-threads"),
// limited per session to one leading and at most one trailing signal per
// second: the first change goes out at once, further changes within that
// second fold into one signal at its end, which opens the next second.
// Time is the global runtime's clock.
#pragma once

#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::send::live::live_events::agent_threads {

// Never fails its caller; the trailing signal runs as a task of its own.
void emit_agent_threads_changed(platform::shell::AppHandle& app, std::string_view app_session_id);

// {"event":"agent-threads","appSessionId","threadId":null,"timestamp"} at once.
void emit_signal(platform::shell::AppHandle& app, std::string_view app_session_id);

#ifdef TOVALO_TEST_SEAMS
// For tests only: no session has a signal window.
void reset_agent_threads_signals_for_tests();
#endif

} // namespace tovalo::chat::send::live::live_events::agent_threads

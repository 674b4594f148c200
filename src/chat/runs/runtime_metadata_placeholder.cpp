// Stands in for the live runs' event delivery until they are built.
#include "chat/runs/runtime_metadata.hpp"

#include "platform/log/log.hpp"

namespace tovalo::chat::runs {

void emit_runtime_metadata(platform::shell::AppHandle&, std::string_view app_session_id, std::string_view run_id,
                           const contracts::ChatRuntime&) {
    LOG_DEBUG("app::chat::runs", "Runtime metadata of session {} (run {}) is not delivered yet", app_session_id,
              run_id);
}

} // namespace tovalo::chat::runs

// The attachment's side of the session naming seam: the lookup of the
// implementation that the session commands register.
#include "chat/sessions/conversation_naming.hpp"

#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::commands::project::sessions::lifecycle {

platform::async::Task<Result<void>> name_session_from_conversation(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::string app_session_id,
                                                                   std::optional<std::string> title) {
    std::shared_ptr<ConversationSessionNamer> namer;
    if (app) namer = app->try_state<ConversationSessionNamer>();
    if (!namer) co_return Err(AppError::internal_error(std::string(kConversationSessionNamerNotInitialized)));
    auto named = co_await namer->name_session_from_conversation(std::move(app), std::move(app_session_id), std::move(title));
    co_return named;
}

} // namespace tovalo::commands::project::sessions::lifecycle

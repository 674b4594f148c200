// Stands in until remote uploads exist: there is nothing to remove yet.
#include "remote_api/handlers/files/chat_attachment_uploads.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::remote_api::handlers::files {

Result<std::filesystem::path> chat_attachment_upload_root_dir(const platform::shell::AppHandle& app) {
    return app.directories().data / "chat-attachment-uploads";
}

platform::async::Task<Result<void>> cleanup_stale_chat_attachment_uploads(std::filesystem::path) {
    LOG_DEBUG("app::remote_api::files", "The chat attachment upload clean-up is not available yet.");
    co_return Result<void>{};
}

} // namespace tovalo::remote_api::handlers::files

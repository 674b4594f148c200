// The folder of chat attachments uploaded through the remote API, and the
// start-up removal of uploads left behind.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <filesystem>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files {

// The data directory joined with "chat-attachment-uploads".
Result<std::filesystem::path> chat_attachment_upload_root_dir(const platform::shell::AppHandle& app);

// Removes stale upload folders below `root`; a missing `root` is success.
platform::async::Task<Result<void>> cleanup_stale_chat_attachment_uploads(std::filesystem::path root);

} // namespace tovalo::remote_api::handlers::files

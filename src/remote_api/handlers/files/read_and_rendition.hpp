// Reading a file's content: whole text files up to 2 MiB, and any file in
// base64 chunks of 4 MiB, each answer carrying the file's content version.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::remote_api::handlers::files {

// {"byteCount", "content", "contentVersion", "modifiedAt"}.
platform::async::Task<DispatchResult> handle_files_read_content(std::shared_ptr<platform::shell::AppHandle> app,
                                                                FileReadContentRpcParams params);
// The chunk of read_file_chunk at the requested offset.
platform::async::Task<DispatchResult> handle_files_read_binary(std::shared_ptr<platform::shell::AppHandle> app,
                                                               FileReadBinaryRpcParams params);

// The type the file name's extension gives, else the supplied type trimmed and
// lower-cased (ASCII) when not empty, else none.
std::optional<std::string> media_mime_type_for_read(const std::filesystem::path& path,
                                                    std::optional<std::string_view> supplied);

} // namespace tovalo::remote_api::handlers::files

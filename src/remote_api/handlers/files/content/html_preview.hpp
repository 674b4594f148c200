// HTML documents of the desktop previewed on a phone: opened, read in 4 MiB
// chunks and closed through the same preview service as the desktop's own
// viewer. The document must lie where the phone may read.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/types.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files::content {

// {"previewId", "entryPath", "rootPath"}.
platform::async::Task<DispatchResult> handle_files_open_html_preview(RpcRequest request,
                                                                     std::shared_ptr<platform::shell::AppHandle> app);
// One chunk of a resource of an open preview, themed HTML from memory. The
// document's rules choose the file; it must then pass the read-path check
// against the document's folder and is opened without following links.
platform::async::Task<DispatchResult> handle_files_read_html_preview_resource(
    RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app);
// {}; an unknown preview is no error.
DispatchResult handle_files_close_html_preview(RpcRequest request);

} // namespace tovalo::remote_api::handlers::files::content

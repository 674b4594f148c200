// HTML documents of the desktop previewed on a phone: opened, read in 4 MiB
// chunks and closed through the same preview service as the desktop's own
// viewer. The document must lie where the phone may read.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/params.hpp"
#include "remote_api/types.hpp"

#include <array>
#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files::content {

// The params the preview's own request records read, in their order.
inline constexpr std::array<params::ParamField, 3> kOpenHtmlPreviewParams{
    {{"previewId"}, {"path", false, params::ParamRole::Path}, {"projectDirectory", false, params::ParamRole::Project}}};
inline constexpr std::array<params::ParamField, 3> kHtmlPreviewResourceParams{
    {{"previewId"}, {"path", false, params::ParamRole::Path}, {"offset"}}};
inline constexpr std::array<params::ParamField, 1> kCloseHtmlPreviewParams{{{"previewId"}}};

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

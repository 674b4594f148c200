// Open HTML previews: the process-wide registry of previews by the id the
// interface chose, the open, read and close operations that the IPC commands
// and the remote API's file methods share, and the request records they decode.
#pragma once

#include "commands/filesystem/html_preview/document.hpp"
#include "commands/filesystem/html_preview/theme.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::html_preview {

// One open preview; never changed once recorded.
struct Preview {
    document::HtmlDocument document;
    // The document theme published when the preview was opened, if any.
    std::optional<theme::DocumentTheme> theme;
};

struct HtmlPreviewDescriptor {
    std::string preview_id; // canonical form
    std::string entry_path;
    std::string root_path;
    bool operator==(const HtmlPreviewDescriptor&) const = default;
};
// {"previewId", "entryPath", "rootPath"} in that order.
std::string to_json_text(const HtmlPreviewDescriptor& descriptor);

struct HtmlPreviewResource {
    std::filesystem::path path; // canonical
    std::string mime_type;
    // Present when the read prepared the file itself (themed HTML); otherwise
    // the caller reads the file at `path`.
    std::optional<std::vector<std::uint8_t>> content;
};

struct OpenHtmlPreviewRequest {
    std::string preview_id;
    std::string path;
    std::string project_directory;
};
struct CloseHtmlPreviewRequest {
    std::string preview_id;
};
struct HtmlPreviewResourceRequest {
    std::string preview_id;
    std::string path;
    std::uint64_t offset = 0;
};

// Exact keys (or an array of the values in record order); every key required.
Result<OpenHtmlPreviewRequest> read_open_html_preview_request(const nlohmann::json& value);
Result<CloseHtmlPreviewRequest> read_close_html_preview_request(const nlohmann::json& value);
Result<HtmlPreviewResourceRequest> read_html_preview_resource_request(const nlohmann::json& value);

// Checks the id and the document, then records the preview (idempotent for
// the same document; another document under a recorded id is refused).
platform::async::Task<Result<HtmlPreviewDescriptor>> open_html_preview(OpenHtmlPreviewRequest request);
// The same for a phone's document: `entry` the canonical file its one
// resolution reached (`regular` by that file's metadata) in the canonical
// `project`; nothing of it is resolved again.
platform::async::Task<Result<HtmlPreviewDescriptor>> open_admitted_html_preview(std::string preview_id,
                                                                                std::filesystem::path entry,
                                                                                bool regular,
                                                                                std::filesystem::path project);

// Removes the preview recorded under exactly this text; nothing else.
void close_html_preview(std::string_view preview_id);

// The recorded preview, or "HTML preview is closed. Open the document again."
Result<std::shared_ptr<const Preview>> open_preview(std::string_view preview_id);

// The canonical path of a resource the preview's document may read. Blocking.
Result<std::filesystem::path> resolve_resource(std::string_view preview_id, std::string_view path);

// One resource for a remote reader; HTML of a preview that holds a theme
// comes prepared with the theme in its adaptive form. Blocking.
Result<HtmlPreviewResource> read_viewer_resource(std::string_view preview_id, std::string_view path);

// The whole file; FILE_SYSTEM_ERROR with the system's error text alone.
Result<std::vector<std::uint8_t>> read_resource_file(const std::filesystem::path& path);
// The same from a file the caller opened (and closes).
Result<std::vector<std::uint8_t>> read_resource_from(int fd);

// The MIME type a resource is served under, from its extension.
std::string resource_mime_type(const std::filesystem::path& path);

#ifdef TOVALO_TEST_SEAMS
// The process as it starts: no preview open, neither theme published. The
// registry and the themes live as long as the process, so a test that reads
// them starts from here rather than from what an earlier test left.
void reset_html_previews_for_tests();
#endif

} // namespace tovalo::commands::filesystem::html_preview

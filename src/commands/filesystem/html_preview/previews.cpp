/*
 * Opening a preview checks its id, builds the document on the blocking pool and records it with a
 * copy of the theme published at that moment. Lookups hand out shared pointers to these unchanging
 * records, so a read already under way outlives a close from another thread. Resource paths are
 * resolved by the recorded document before a file is read. Opens, reads and closes share one
 * registry, and its lock is not held while resource files are read.
 */
#include "commands/filesystem/html_preview/previews.hpp"

#include "commands/filesystem/content/path_resolution.hpp"
#include "commands/filesystem/html_preview/app_theme.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/home_dir.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "utils/ids/uuid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tovalo::commands::filesystem::html_preview {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace async = platform::async;

namespace {

// Order matters here as well as spelling: a request may come as an array of values, which are
// matched to these fields by position.
constexpr std::array<std::string_view, 3> kOpenFields = {"previewId", "path", "projectDirectory"};
constexpr std::array<std::string_view, 1> kCloseFields = {"previewId"};
constexpr std::array<std::string_view, 3> kResourceFields = {"previewId", "path", "offset"};

// The open previews by canonical id. Lookups copy the shared pointer under the
// shared lock; the check-and-insert of an open runs under the exclusive one.
struct Registry {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::shared_ptr<const Preview>> previews;
};

// Built on the first call; the language runs this initialisation once even when several threads
// arrive together.
Registry& registry() {
    static Registry instance;
    return instance;
}

Result<json::ObjectReader> open_request(const nlohmann::json& value, std::string_view type_name,
                                        std::span<const std::string_view> fields) {
    auto reader = TRY(json::ObjectReader::open_record(value, type_name, fields, fields.size()));
    TRY(reader.refuse_unknown(fields));
    return reader;
}

// File contents are not compared, so reopening a document after an edit on disk still counts as
// the same one.
bool same_document(const document::HtmlDocument& a, const document::HtmlDocument& b) {
    return a.root() == b.root() && a.entry() == b.entry() && a.isolated() == b.isolated();
}

// The registry's half of an open, once the document is checked.
Result<HtmlPreviewDescriptor> record_preview(document::HtmlDocument document, const std::string& preview_id) {
    // Filled in while the document is still whole: further down it is moved into the preview.
    HtmlPreviewDescriptor descriptor{preview_id, document.entry_path(), content::path_text(document.root())};
    auto& r = registry();
    std::unique_lock guard(r.lock);
    if (auto found = r.previews.find(preview_id); found != r.previews.end()) {
        if (!same_document(found->second->document, document))
            return Err(AppError::validation_error("HTML preview identity is already in use"));
        // A repeated open keeps the existing record and the theme it captured, even if another
        // theme has been published since.
        return descriptor;
    }
    // published_theme takes the theme store's lock while the registry's lock is held. Code running
    // under the store's lock must therefore not call into the registry, or the two could deadlock.
    auto preview = std::make_shared<const Preview>(Preview{std::move(document), theme::published_theme()});
    r.previews.emplace(preview_id, std::move(preview));
    return descriptor;
}

// The document made on the blocking pool (`make` may look at files), then recorded.
template <class Make>
async::Task<Result<HtmlPreviewDescriptor>> record_on_blocking_pool(Make make, std::string preview_id) {
    // The closure owns both the maker and the id, because it runs on another thread after this
    // function has returned its task.
    return async::spawn_blocking(
        [make = std::move(make), preview_id = std::move(preview_id)]() -> Result<HtmlPreviewDescriptor> {
            try {
                // A failed check returns from the closure here, before the registry is touched.
                auto document = TRY(make());
                return record_preview(std::move(document), preview_id);
            } catch (const std::exception& e) {
                // Exceptions become an ordinary error result, so the awaiting caller has one
                // failure path to handle.
                return Err(AppError::internal_error(e.what()));
            }
        });
}

// Formatting the parsed value again gives each UUID one spelling, so two accepted spellings of the
// same id meet at the same registry key.
Result<std::string> canonical_preview_id(std::string_view text) {
    const auto uuid = utils::ids::parse_uuid(text);
    if (!uuid) return Err(AppError::validation_error("Invalid HTML preview identity"));
    return utils::ids::format_uuid(*uuid);
}

} // namespace

std::string to_json_text(const HtmlPreviewDescriptor& descriptor) {
    json::OrderedJson out;
    // OrderedJson writes keys in the order they are assigned, so moving these lines changes the
    // output text.
    out["previewId"] = descriptor.preview_id;
    out["entryPath"] = descriptor.entry_path;
    out["rootPath"] = descriptor.root_path;
    return json::dump(out);
}

Result<OpenHtmlPreviewRequest> read_open_html_preview_request(const nlohmann::json& value) {
    auto reader = TRY(open_request(value, "struct OpenHtmlPreviewRequest", kOpenFields));
    OpenHtmlPreviewRequest out;
    out.preview_id = TRY(reader.string("previewId"));
    out.path = TRY(reader.string("path"));
    out.project_directory = TRY(reader.string("projectDirectory"));
    return out;
}

// The id is passed on as sent, without being brought to canonical form; close_html_preview then
// looks for exactly that text.
Result<CloseHtmlPreviewRequest> read_close_html_preview_request(const nlohmann::json& value) {
    auto reader = TRY(open_request(value, "struct CloseHtmlPreviewRequest", kCloseFields));
    return CloseHtmlPreviewRequest{TRY(reader.string("previewId"))};
}

// Only decodes the record: the id is not looked up and the offset is not compared with a file's
// size here.
Result<HtmlPreviewResourceRequest> read_html_preview_resource_request(const nlohmann::json& value) {
    auto reader = TRY(open_request(value, "struct HtmlPreviewResourceRequest", kResourceFields));
    HtmlPreviewResourceRequest out;
    out.preview_id = TRY(reader.string("previewId"));
    out.path = TRY(reader.string("path"));
    out.offset = TRY(reader.u64("offset"));
    return out;
}

async::Task<Result<HtmlPreviewDescriptor>> open_html_preview(OpenHtmlPreviewRequest request) {
    // A malformed id ends the open before the path is resolved.
    std::string preview_id = CO_TRY(canonical_preview_id(request.preview_id));
    auto resolved = co_await content::resolve_file_read_path(request.path, request.project_directory);
    fs::path path = CO_TRY(std::move(resolved));
    // The project directory is moved only now, since the path resolution above still needed it.
    auto make = [path = std::move(path), project = std::move(request.project_directory)] {
        return document::HtmlDocument::open(path, project, platform::fs::home_dir());
    };
    co_return co_await record_on_blocking_pool(std::move(make), std::move(preview_id));
}

async::Task<Result<HtmlPreviewDescriptor>> open_admitted_html_preview(std::string preview_id, fs::path entry,
                                                                      bool regular, fs::path project) {
    // The canonical form is what gets recorded and returned in the descriptor, so later lookups
    // should use that text rather than the argument.
    std::string id = CO_TRY(canonical_preview_id(preview_id));
    auto make = [entry = std::move(entry), regular, project = std::move(project)] {
        return document::HtmlDocument::admitted(entry, regular, project, platform::fs::home_dir());
    };
    co_return co_await record_on_blocking_pool(std::move(make), std::move(id));
}

// An unknown id is ignored, so closing twice does no harm. Another spelling of the same UUID finds
// nothing and leaves the preview open. Readers that already hold the shared pointer keep the
// record alive until they drop it.
void close_html_preview(std::string_view preview_id) {
    auto& r = registry();
    std::unique_lock guard(r.lock);
    if (auto found = r.previews.find(std::string(preview_id)); found != r.previews.end()) r.previews.erase(found);
}

#ifdef TOVALO_TEST_SEAMS
void reset_html_previews_for_tests() {
    {
        // The inner scope releases the registry lock before the theme stores are cleared.
        auto& r = registry();
        std::unique_lock guard(r.lock);
        r.previews.clear();
    }
    theme::clear_published_theme_for_tests();
    app_theme::clear_published_app_theme_for_tests();
}
#endif

Result<std::shared_ptr<const Preview>> open_preview(std::string_view preview_id) {
    auto& r = registry();
    std::shared_lock guard(r.lock);
    if (auto found = r.previews.find(std::string(preview_id)); found != r.previews.end()) return found->second;
    return Err(AppError::validation_error("HTML preview is closed. Open the document again."));
}

Result<fs::path> resolve_resource(std::string_view preview_id, std::string_view path) {
    // This local pointer keeps the document alive during the resolution, even if the preview is
    // closed meanwhile.
    auto preview = TRY(open_preview(preview_id));
    return preview->document.resolve_resource(path);
}

Result<std::vector<std::uint8_t>> read_resource_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(AppError::file_system_error(std::strerror(errno)));
    // Kept as a Result instead of being unwrapped with TRY, so a read error also reaches the close
    // below.
    auto bytes = read_resource_from(fd);
    ::close(fd);
    return bytes;
}

// Starts at the descriptor's current position and gathers everything in memory up to end of file.
// A file of 150000 bytes can arrive as 65536, 65536 and 18928 bytes, then a read of 0 ends the
// loop; shorter reads are fine too.
Result<std::vector<std::uint8_t>> read_resource_from(int fd) {
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before it delivered data; trying again loses nothing
        // already gathered.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(AppError::file_system_error(std::strerror(errno)));
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    }
    return bytes;
}

Result<HtmlPreviewResource> read_viewer_resource(std::string_view preview_id, std::string_view path) {
    auto preview = TRY(open_preview(preview_id));
    auto resolved = TRY(preview->document.resolve_resource(path));
    HtmlPreviewResource out{resolved, resource_mime_type(resolved), std::nullopt};
    // The theme is the one captured at open, not the one published now. Without a theme, or for a
    // file that is not HTML, content stays empty and no file is read here.
    if (preview->theme && document::is_html_file(resolved)) {
        auto bytes = TRY(read_resource_file(resolved));
        out.content = theme::with_theme_bytes(std::move(bytes), &*preview->theme, true);
    }
    return out;
}

std::string resource_mime_type(const fs::path& path) {
    std::string text = platform::text::from_utf8_lossy(path.native());
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // The last dot of the whole path counts. "/p/Index.HTML" has become "/p/index.html" by now and
    // gives "html", while "/p.css/readme" gives "css/readme", which matches no entry.
    const auto dot = text.rfind('.');
    const std::string_view extension = dot == std::string::npos ? std::string_view(text) : std::string_view(text).substr(dot + 1);
    struct Entry {
        std::string_view extension, mime;
    };
    static constexpr Entry kTable[] = {
        {"css", "text/css"},          {"less", "text/css"},
        {"sass", "text/css"},         {"styl", "text/css"},
        {"csv", "text/csv"},          {"html", "text/html"},
        {"htm", "text/html"},         {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},    {"mjs", "text/javascript"},
        {"json", "application/json"}, {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},         {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},     {"txt", "text/plain"},
    };
    for (const auto& entry : kTable)
        if (entry.extension == extension) return std::string(entry.mime);
    // Any extension outside the table ends here, "png" for instance.
    return "application/octet-stream";
}

} // namespace tovalo::commands::filesystem::html_preview

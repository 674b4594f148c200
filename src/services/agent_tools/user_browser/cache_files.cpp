/*
 * Turns browser results into files with mode 0600. A path is put together from the cache folder,
 * "tovalo", a folder for the kind of result and a random name; write_private_cache_file then
 * checks the folders before it creates the file. The functions that take a result report failure
 * as a sentence, so an AppError from below is wrapped in text there. No state is kept between
 * calls.
 */
#include "services/agent_tools/user_browser/cache_files.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/fs/home_dir.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/fs/private_file.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovalo::services::agent_tools::user_browser {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppFolder = "tovalo";

AppError folder_error(const fs::path& dir, std::string_view why) {
    return AppError::file_system_error(fmt::format("{}: {}", dir.string(), why));
}

// "tovalo" keeps the mode it is made with, but it must be ours: under a base
// that others can write to, someone else could have made it first or put a
// link in its place.
Result<void> ensure_own_directory(const fs::path& dir) {
    // EEXIST is no failure, since the folder is normally there from an earlier call; the checks
    // below then judge what was found.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return Err(folder_error(dir, platform::fs::errno_text(errno)));
    struct stat st {};
    // lstat looks at the name itself, so a link called "tovalo" fails the directory test even when
    // it points to a real folder.
    if (::lstat(dir.c_str(), &st) != 0) return Err(folder_error(dir, platform::fs::errno_text(errno)));
    if (!S_ISDIR(st.st_mode)) return Err(folder_error(dir, "not a directory"));
    if (st.st_uid != ::geteuid()) return Err(folder_error(dir, "owned by another user"));
    return {};
}

struct ScreenshotType {
    std::string_view mime;
    std::string_view extension;
};
constexpr ScreenshotType kScreenshotTypes[] = {
    {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/jpg", "jpg"}, {"image/webp", "webp"}};

} // namespace

std::optional<fs::path> user_cache_home() {
    // An unset, empty or relative value is ignored and the home folder is tried instead.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
    if (auto home = platform::fs::home_dir()) return *home / ".cache";
    return std::nullopt;
}

Result<fs::path> browser_cache_dir_in(const std::optional<fs::path>& cache_home, std::string_view subfolder) {
    // Not the shared temporary folder: another local user could make "tovalo" there first.
    const fs::path base = cache_home ? *cache_home : TRY(utils::filesystem::get_app_temp_dir_blocking());
    return base / kAppFolder / subfolder;
}

Result<fs::path> browser_cache_dir(std::string_view subfolder) { return browser_cache_dir_in(user_cache_home(), subfolder); }

Result<void> write_private_cache_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // The path must have both folders above the file: for ~/.cache/tovalo/browser-pages/page-1.md,
    // `folder` is browser-pages, `app_folder` is tovalo, and ~/.cache is made first with ordinary
    // modes.
    const fs::path folder = path.parent_path();
    const fs::path app_folder = folder.parent_path();
    std::error_code ec;
    fs::create_directories(app_folder.parent_path(), ec);
    if (ec) return Err(folder_error(app_folder.parent_path(), ec.message()));
    TRY(ensure_own_directory(app_folder));
    TRY(platform::fs::ensure_private_directory(folder));

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Err(folder_error(path, platform::fs::errno_text(errno)));
    const bool written = platform::fs::detail::write_all(fd, bytes);
    // close() can overwrite errno, so the cause of a failed write is kept before it runs. A
    // failing close counts as a failed write too, and the partial file is removed in both cases.
    const int write_errno = errno;
    if (::close(fd) != 0 || !written) {
        const int err = written ? errno : write_errno;
        ::unlink(path.c_str());
        return Err(folder_error(path, platform::fs::errno_text(err)));
    }
    return {};
}

std::expected<CapturedBrowserScreenshot, std::string> materialize_screenshot_data_url(std::string_view data_url) {
    const std::string_view text = utils::text::trim(data_url);
    if (text.size() <= 10 || !text.starts_with("data:image/"))
        return std::unexpected(std::string("screenshot result was not an image data URL"));
    const auto comma = text.find(',');
    if (comma == std::string_view::npos)
        return std::unexpected(std::string("screenshot data URL was missing payload separator"));
    // Skips the five characters of "data:". In "data:image/png;base64,AAAA" the comma is at 21, so
    // the header is the 16 characters "image/png;base64" and the MIME type is "image/png".
    const std::string_view header = text.substr(5, comma - 5);
    if (header.find(";base64") == std::string_view::npos)
        return std::unexpected(std::string("screenshot data URL was not base64 encoded"));
    const std::string_view mime = header.substr(0, header.find(';'));
    const ScreenshotType* type = nullptr;
    // The comparison is exact and case-sensitive; image/jpeg and image/jpg both give the extension
    // jpg.
    for (const auto& candidate : kScreenshotTypes)
        if (candidate.mime == mime) type = &candidate;
    if (!type) return std::unexpected(fmt::format("unsupported screenshot MIME type: {}", mime));

    auto bytes = platform::encoding::base64_decode(text.substr(comma + 1));
    if (!bytes) return std::unexpected(fmt::format("failed to decode screenshot data URL: {}", bytes.error().detail()));

    auto folder = browser_cache_dir(kScreenshotsFolder);
    if (!folder) return std::unexpected(fmt::format("failed to write screenshot file: {}", folder.error().to_string()));
    fs::path path = *folder / fmt::format("browser-screenshot-{}.{}", utils::ids::new_v4_uuid(), type->extension);
    if (auto written = write_private_cache_file(path, *bytes); !written)
        return std::unexpected(fmt::format("failed to write screenshot file: {}", written.error().to_string()));
    // `mime` is a view into the caller's text, so the result takes its own copy.
    return CapturedBrowserScreenshot{std::move(path), std::string(mime), bytes->size()};
}

std::expected<fs::path, std::string> write_page_file(std::string_view text) {
    auto folder = browser_cache_dir(kPagesFolder);
    if (!folder) return std::unexpected(fmt::format("failed to write page file: {}", folder.error().to_string()));
    fs::path path = *folder / fmt::format("page-{}.md", utils::ids::new_v4_uuid());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = write_private_cache_file(path, bytes); !written)
        return std::unexpected(fmt::format("failed to write page file: {}", written.error().to_string()));
    return path;
}

} // namespace tovalo::services::agent_tools::user_browser

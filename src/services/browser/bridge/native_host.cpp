/*
 * Registers the companion host program with Chrome for the current user. Installation first finds
 * the program, through an environment override or the bundled folders, then builds one JSON
 * manifest from its path and the allowed extension origins, and writes that same text to every
 * manifest path. Environment variables are read afresh on each call and nothing is cached, so a
 * repeated install picks up changes. Errors are returned up to the reinstall entry point, which
 * only logs them.
 */
#include "services/browser/bridge/native_host.hpp"
#include "platform/fs/errno_text.hpp"

#include "platform/fs/home_dir.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "utils/binaries/bundled.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tovalo::services::browser::bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tovalo::services::browser::bridge";
constexpr std::string_view kOriginPrefix = "chrome-extension://";
// The published Tovalo extension, then its development build.
constexpr std::string_view kBuiltInExtensionIds[] = {"ndkmhflgbcaejpeolhmnjfkbiagcpdom",
                                                     "bjhoaendkfgmlpicabefhmgdlojknpca"};

// A variable that is set and valid UTF-8; other values count as unset.
std::optional<std::string_view> text_env(std::string_view name) {
    // The name is copied because getenv needs a terminated string. The returned view points into
    // the environment itself, so it must be used before the variable is changed. A variable set to
    // nothing still counts as set.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !platform::text::is_valid_utf8(v)) return std::nullopt;
    return std::string_view(v);
}

bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Names the manifest rather than the temporary file, whose random name would mean nothing in a
// log.
AppError write_failed(const fs::path& path, std::string_view why) {
    return AppError::file_system_error(fmt::format("Failed to write native messaging manifest '{}': {}", path.string(), why));
}

// The manifest stays readable by Chrome (0644), so it is not a private file; it
// still goes through a temporary file and a rename, so no reader ever sees a
// half-written manifest.
Result<void> replace_manifest_file(const fs::path& path, std::string_view text) {
    // In the manifest's own folder, because a rename is atomic only within one file system. The
    // random part keeps two installs running at once from sharing a temporary file.
    const fs::path temp = path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), utils::ids::new_v4_uuid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Err(write_failed(path, platform::fs::errno_text(errno)));
    // The mode given to open is cut down by the umask: under 077 the file would come out as 0600.
    // fchmod sets the full 0644 before the file gets its final name.
    if (::fchmod(fd, 0644) != 0) {
        // Saved first, since close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return Err(write_failed(path, platform::fs::errno_text(err)));
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // After this call the function neither closes the descriptor nor unlinks the temporary file,
    // whatever the outcome.
    if (const int err = platform::fs::detail::fill_and_rename(fd, temp, std::span(bytes, text.size()), path); err != 0)
        return Err(write_failed(path, platform::fs::errno_text(err)));
    // Syncing the folder makes the rename itself last through a crash. It is best effort: the new
    // manifest is already in place, so a failure here is not reported.
    const int dir_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

} // namespace

// Gives no, one or two paths. With neither a home folder nor an absolute XDG_CONFIG_HOME the list
// is empty, and installing then succeeds without writing anything.
std::vector<fs::path> native_host_manifest_paths() {
    const auto manifest_in = [](const fs::path& config) {
        return config / "google-chrome" / "NativeMessagingHosts" / fmt::format("{}.json", kNativeHostName);
    };
    std::vector<fs::path> paths;
    if (auto home = platform::fs::home_dir()) paths.push_back(manifest_in(*home / ".config"));
    // Chrome keeps its user data, and reads its hosts, in XDG_CONFIG_HOME when
    // that is set; the folder in home stays written for a Chrome started
    // without it.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && fs::path(config).is_absolute()) {
        // Compared in normal form, so an XDG_CONFIG_HOME of "/home/u/./.config" is recognised as
        // the home entry and the manifest is not written twice. A relative value never gets this
        // far.
        auto moved = manifest_in(fs::path(config));
        const bool listed = std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) {
            return p.lexically_normal() == moved.lexically_normal();
        });
        if (!listed) paths.push_back(std::move(moved));
    }
    return paths;
}

std::vector<std::string> native_host_install_targets() {
    std::vector<std::string> out;
    for (const auto& path : native_host_manifest_paths()) out.push_back(path.string());
    return out;
}

std::vector<fs::path> native_host_binary_candidates() {
    std::vector<fs::path> out;
    const std::string names[] = {std::string(kHostProgramName),
                                 fmt::format("{}-{}", kHostProgramName, utils::binaries::kTargetTriple)};
    // The order is the search order, as the resolver takes the first hit: an earlier folder beats
    // a later one, and within a folder the plain name beats the one with the target triple.
    for (const auto& dir : utils::binaries::bundled_binary_candidate_dirs()) {
        for (const auto& name : names) {
            fs::path candidate = dir / name;
            // Equal component by component: "a//b" and "a/b" are one path.
            const bool listed = std::any_of(out.begin(), out.end(), [&](const fs::path& p) {
                return std::equal(p.begin(), p.end(), candidate.begin(), candidate.end());
            });
            if (!listed) out.push_back(std::move(candidate));
        }
    }
    return out;
}

Result<fs::path> resolve_browser_native_host_binary_path() {
    // Once set, the override is final: a value that is blank or names no regular file gives an
    // error and never falls back to the bundled program, so a mistyped path is noticed.
    if (auto overridden = text_env(kHostOverrideEnv)) {
        const fs::path path{std::string(utils::text::trim(*overridden))};
        if (names_regular_file(path)) return path;
        return Err(AppError::file_system_error(
            fmt::format("{} points to '{}' but that file does not exist.", kHostOverrideEnv, path.string())));
    }
    for (auto& candidate : native_host_binary_candidates())
        if (names_regular_file(candidate)) return candidate;
    return Err(AppError::file_system_error(
        fmt::format("Could not find bundled {} binary. In a development checkout, sync the companion programs into "
                    "the binaries folder and restart Tovalo.",
                    kHostProgramName)));
}

std::vector<std::string> allowed_chrome_extension_origins() {
    std::vector<std::string> out;
    for (auto id : kBuiltInExtensionIds) out.push_back(fmt::format("{}{}/", kOriginPrefix, id));
    auto extra = text_env(kExtraOriginsEnv);
    if (!extra) return out;
    std::string_view rest = *extra;
    // Splits at commas, trims each piece and drops empty and repeated ones: "a, ,b,a" adds "a" and
    // "b". The built-in origins are already in the list, so naming one again adds nothing.
    for (;;) {
        const auto comma = rest.find(',');
        // Without a further comma, find gives npos and substr takes all that is left, so the last
        // piece is handled before the loop ends.
        const std::string_view piece = utils::text::trim(rest.substr(0, comma));
        if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<std::string> chrome_extension_ids_from_origins(std::span<const std::string> origins) {
    std::vector<std::string> ids;
    for (const auto& origin : origins) {
        // The 33 is an id of 32 characters plus the closing slash. With the 19 characters of the
        // prefix an origin must be exactly 52 long, which also keeps the substr below in range.
        // Origins of another form are skipped without an error.
        if (origin.size() != kOriginPrefix.size() + 33 || !origin.starts_with(kOriginPrefix) || !origin.ends_with('/'))
            continue;
        const std::string_view id = std::string_view(origin).substr(kOriginPrefix.size(), 32);
        if (std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'z'; })) ids.emplace_back(id);
    }
    return ids;
}

nlohmann::json browser_native_host_manifest(const fs::path& host_path) {
    // Each inner pair starts with a string, which is what makes nlohmann::json build an object
    // here and not an array of arrays.
    return nlohmann::json{{"allowed_origins", allowed_chrome_extension_origins()},
                          {"description", kManifestDescription},
                          {"name", kNativeHostName},
                          {"path", host_path.string()},
                          {"type", "stdio"}};
}

// The program is found and the text built before any folder is touched, so a failure there leaves
// existing manifests as they were. In the loop the first error returns: paths already written stay
// written, later ones are not tried.
Result<void> install_browser_native_messaging_host() {
    const fs::path host = TRY(resolve_browser_native_host_binary_path());
    std::string text;
    // dump throws on a string that is not valid UTF-8, and a Linux path may hold such bytes.
    try {
        text = browser_native_host_manifest(host).dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return Err(AppError::json_error(e.what()));
    }
    for (const auto& path : native_host_manifest_paths()) {
        if (!path.has_parent_path())
            return Err(AppError::invalid_path(
                fmt::format("Native messaging host manifest path has no parent: '{}'", path.string())));
        const fs::path dir = path.parent_path();
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return Err(AppError::file_system_error(
                fmt::format("Failed to create native messaging manifest dir '{}': {}", dir.string(), ec.message())));
        TRY(replace_manifest_file(path, text));
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return Err(AppError::file_system_error(
                fmt::format("Failed to inspect native messaging manifest '{}': {}", path.string(), platform::fs::errno_text(errno))));
        // The mask also covers the set-id and sticky bits, so the mode must be exactly 0644. chmod
        // is called only when it differs.
        if ((st.st_mode & 07777) != 0644 && ::chmod(path.c_str(), 0644) != 0)
            return Err(AppError::file_system_error(fmt::format(
                "Failed to set native messaging manifest permissions '{}': {}", path.string(), platform::fs::errno_text(errno))));
    }
    return {};
}

// A failure ends as a warning, so the caller carries on without the browser link.
void reinstall_native_host() {
    if (auto installed = install_browser_native_messaging_host(); !installed)
        LOG_WARN(kLogTarget, "Failed to install Chrome native messaging host: {}", installed.error().to_string());
}

} // namespace tovalo::services::browser::bridge

/*
 * Decides which local files an upload may name, in two passes. validate_and_normalize_upload_paths
 * checks the entries one by one and swaps them for canonical paths;
 * require_uploads_in_session_folders then compares those with the session's folders. The second
 * pass resolves only the folders, so it depends on the first having run. Both return none for
 * acceptance and a message for the first entry they refuse.
 */
#include "services/agent_tools/user_browser/upload/upload.hpp"

#include "platform/fs/errno_text.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tovalo::services::agent_tools::user_browser::upload {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These match a whole component, whereas kSensitiveParts match anywhere inside one: ".ssh" is
// caught here and ".sshrc" is not, while "my_token.txt" is caught by "token". Entries must be
// lower case, because names are lowered before the comparison.
constexpr std::array<std::string_view, 10> kSensitiveNames{
    ".ssh", ".gnupg", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "cookies", "keychains", "login data", "local state"};
constexpr std::array<std::string_view, 3> kSensitiveParts{"private_key", "secret", "token"};

bool component_looks_sensitive(std::string_view name) {
    if (std::find(kSensitiveNames.begin(), kSensitiveNames.end(), name) != kSensitiveNames.end()) return true;
    if (utils::text::char_count(name) >= 4 && name.starts_with(".env")) return true;
    // Only what follows the last dot counts: "server.key" gives "key", and a bare ".pem" gives
    // "pem".
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        const auto extension = name.substr(dot + 1);
        if (extension == "pem" || extension == "key") return true;
    }
    return std::any_of(kSensitiveParts.begin(), kSensitiveParts.end(),
                       [&](std::string_view part) { return name.find(part) != std::string_view::npos; });
}

std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) out.push_back(part.native());
    return out;
}

// Below `root`, compared component by component; both canonical.
bool is_inside(const fs::path& path, const fs::path& root) {
    // Comparing components rather than text keeps "/work/app2/x" from passing as below
    // "/work/app".
    const auto p = components(path);
    auto r = components(root);
    // A root written with a trailing slash ends in an empty component, which would match no real
    // path.
    if (!r.empty() && r.back().empty()) r.pop_back();
    // The root itself is not inside. The size test also keeps std::equal from reading past the end
    // of `p`.
    return p.size() > r.size() && std::equal(r.begin(), r.end(), p.begin());
}

// A folder that does not exist or cannot be resolved gives none instead of an exception.
std::optional<fs::path> canonical_folder(const fs::path& folder) {
    std::error_code ec;
    auto canonical = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    return canonical;
}

} // namespace

bool upload_path_looks_sensitive(const fs::path& path) {
    for (const auto& part : path) {
        // File names are raw bytes and need not be UTF-8, hence the lossy conversion before
        // lowering.
        const std::string name = utils::text::to_lower(utils::text::from_utf8_lossy(part.native()));
        if (component_looks_sensitive(name)) return true;
    }
    return false;
}

std::expected<std::string, std::string> validate_upload_file_path(const json& entry) {
    if (!entry.is_string()) return std::unexpected(std::string("filePaths must contain only strings."));
    const auto& sent = entry.get_ref<const std::string&>();
    const fs::path path(sent);
    if (!path.is_absolute()) return std::unexpected(fmt::format("upload file path must be absolute: {}", sent));
    if (upload_path_looks_sensitive(path))
        return std::unexpected(fmt::format("upload path is blocked because it looks sensitive: {}", sent));
    struct stat st {};
    // lstat looks at the final name itself; stat would follow a link and report its target. The
    // link test must also precede fs::canonical, which resolves links away.
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("upload file does not exist: {}: {}", sent, platform::fs::errno_text(errno)));
    if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("upload file path cannot be a symlink: {}", sent));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("upload path must be a regular file: {}", sent));
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("upload file cannot be canonicalized: {}: {}", sent, ec.message()));
    // Links in parent folders are still followed, so the resolved path is examined again. If
    // "/home/a/docs" links to "/home/a/.ssh", then "/home/a/docs/config" passes the first look and
    // is refused here.
    if (upload_path_looks_sensitive(canonical))
        return std::unexpected(fmt::format("upload path is blocked because it resolves to a sensitive location: {}", sent));
    // Non-blocking, so that a file swapped for a FIFO since the check cannot hold the call.
    const int fd = ::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The descriptor only proves that this process can read the file; nothing is read from it.
    if (fd < 0)
        return std::unexpected(fmt::format("upload file is not readable: {}: {}", sent, platform::fs::errno_text(errno)));
    ::close(fd);
    return canonical.string();
}

std::optional<std::string> validate_and_normalize_upload_paths(std::string_view action, json& arguments) {
    if (action != "upload") return std::nullopt;
    auto paths = arguments.find("filePaths");
    if (paths == arguments.end() || !paths->is_array()) return std::string("filePaths is required for upload.");
    json canonical = json::array();
    for (const auto& entry : *paths) {
        auto checked = validate_upload_file_path(entry);
        // The array is replaced after the loop, so a refusal leaves `arguments` as the agent sent
        // them.
        if (!checked) return std::move(checked).error();
        canonical.push_back(std::move(*checked));
    }
    *paths = std::move(canonical);
    return std::nullopt;
}

std::optional<std::string> require_uploads_in_session_folders(const json& checked, const json& sent,
                                                              const route::AppToolRoute& route,
                                                              const std::optional<fs::path>& attachments) {
    if (!checked.is_array()) return std::nullopt;
    std::vector<fs::path> roots;
    if (route.project_directory) {
        // A folder that cannot be resolved is left out. With no roots at all, any_of is false and
        // any listed file is refused.
        if (auto project = canonical_folder(*route.project_directory)) roots.push_back(std::move(*project));
    }
    if (attachments) {
        if (auto folder = canonical_folder(*attachments)) roots.push_back(std::move(*folder));
    }
    for (std::size_t i = 0; i < checked.size(); ++i) {
        // An entry that is no string becomes an empty path, which has no components and so lies in
        // no root.
        const fs::path path(checked[i].is_string() ? checked[i].get<std::string>() : std::string());
        const bool allowed = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return is_inside(path, root); });
        if (allowed) continue;
        // Entries are paired by index, so the first pass must keep their order. Where the sent
        // entry is missing or no string, the canonical path is named instead.
        const bool as_sent = sent.is_array() && i < sent.size() && sent[i].is_string();
        return fmt::format("upload file must be inside the session's project directory or its chat attachments: {}",
                           as_sent ? sent[i].get<std::string>() : path.string());
    }
    return std::nullopt;
}

} // namespace tovalo::services::agent_tools::user_browser::upload

#include "services/skill_registry/verification/directory_scan.hpp"

#include "platform/text/utf8.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/verification/file_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <system_error>

namespace tovalo::services::skill_registry::verification::directory_scan {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kSuspiciousExtensions{"bat", "bin", "cmd",   "com", "dll",
                                                                "exe", "pyc", "dylib", "so"};
// Hidden files that only tell tools how to treat the folder.
constexpr std::array<std::string_view, 3> kUnremarkableHiddenNames{".gitkeep", ".gitignore", ".editorconfig"};

std::string shown(const fs::path& path) { return platform::text::from_utf8_lossy(path.native()); }


RiskScan scan_link(const fs::path& entry, const fs::path& root) {
    RiskScan scan;
    std::error_code ec;
    const fs::path target = fs::canonical(entry, ec);
    if (ec) {
        scan.errors.push_back(fmt::format("broken symlink: {}", shown(entry)));
    } else if (!paths::lies_under(target, root)) {
        scan.errors.push_back(fmt::format("symlink escapes skill root: {}", shown(entry)));
    } else if (fs::is_regular_file(target, ec)) {
        scan = file_scan::inspect_skill_file(entry, target);
    } else {
        scan.errors.push_back(fmt::format("nested directory symlink is unsupported: {}", shown(entry)));
    }
    return scan;
}

} // namespace

bool has_suspicious_extension(const fs::path& path) {
    return file_scan::extension_is_one_of(path, kSuspiciousExtensions);
}

RiskScan scan_directory_risks(const fs::path& directory, const fs::path& root) {
    RiskScan scan;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) {
        scan.errors.push_back(fmt::format("unreadable skill directory: {}", shown(directory)));
        return scan;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        const auto status = it->symlink_status(ec);
        if (ec) {
            scan.errors.push_back(fmt::format("unreadable entry under {}", shown(directory)));
            continue;
        }
        const std::string name = shown(entry.filename());
        if (name.starts_with('.') && std::ranges::find(kUnremarkableHiddenNames, name) == kUnremarkableHiddenNames.end()) {
            scan.warnings.push_back(fmt::format("hidden entry: {}", shown(entry)));
        }
        if (fs::is_symlink(status)) {
            scan.append(scan_link(entry, root));
        } else if (fs::is_regular_file(status)) {
            scan.append(file_scan::inspect_skill_file(entry, entry));
        } else if (fs::is_directory(status)) {
            scan.append(scan_directory_risks(entry, root));
        } else {
            scan.errors.push_back(fmt::format("unsupported skill entry: {}", shown(entry)));
        }
    }
    // The listing itself broke off: the rest of the folder was never seen.
    if (ec) scan.errors.push_back(fmt::format("unreadable entry under {}", shown(directory)));
    return scan;
}

} // namespace tovalo::services::skill_registry::verification::directory_scan

/*
 * Walks a skill folder depth first and gathers errors and warnings into one RiskScan. Each entry
 * is sorted by its own kind: links are resolved and checked against the skill root, regular files
 * are inspected, folders are walked in turn and anything else is an error. A single ScanBudget is
 * passed by reference through the whole recursion, so the level that exhausts it stops all the
 * others. The findings are then partial, and a caller learns this only from `budget.exhausted`.
 */
#include "services/skill_registry/verification/directory_scan.hpp"

#include "platform/text/utf8.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/verification/file_scan.hpp"
#include "services/skill_registry/verification/shell_delete_scan/scan_deadline.hpp"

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


// Inspects the file within the budget: charged first, refused by its size
// past the bound of one file, and given up when the time runs out in it.
RiskScan inspect_charged(ScanBudget& budget, const fs::path& entry, const fs::path& target) {
    // `entry` is the path named in messages, `target` the one measured; they differ only for
    // links.
    if (budget.exhausted != ScanBudget::Spent::Nothing) return {};
    if (std::chrono::steady_clock::now() >= budget.deadline) {
        budget.exhausted = ScanBudget::Spent::Time;
        return {};
    }
    std::error_code ec;
    const std::uint64_t size = fs::file_size(target, ec);
    // Tested before the charge, so an oversized file costs no bytes and does not stop the walk: it
    // becomes an error and the next entry follows.
    if (!ec && size > budget.max_file_bytes) {
        RiskScan scan;
        scan.errors.push_back(
            fmt::format("file exceeds the {}-byte limit of one skill file: {}", budget.max_file_bytes, shown(entry)));
        return scan;
    }
    // Above the limit a file is only looked at, not scanned; an unreadable one is reported by the inspection.
    const std::uint64_t charged = ec ? 0 : std::min<std::uint64_t>(size, file_scan::kStaticScanLimit);
    // With 100 bytes left, a file charged at 150 is not read at all and ends the walk; the 100
    // stay uncharged. A file charged at exactly 100 still fits.
    if (charged > budget.bytes_left) {
        budget.exhausted = ScanBudget::Spent::Bytes;
        return {};
    }
    budget.bytes_left -= charged;
    const shell_delete_scan::ScanDeadline deadline(budget.deadline);
    RiskScan scan = file_scan::inspect_skill_file(entry, target);
    // The inspection may have been cut short, so its findings are dropped and the budget records
    // why.
    if (deadline.expired()) {
        budget.exhausted = ScanBudget::Spent::Time;
        return {};
    }
    return scan;
}

RiskScan scan_link(const fs::path& entry, const fs::path& root, ScanBudget& budget) {
    RiskScan scan;
    std::error_code ec;
    // Resolves the whole chain of links, so the test below judges the final target: a link leading
    // out through a second link is still caught. It relies on `root` being canonical too.
    const fs::path target = fs::canonical(entry, ec);
    if (ec) {
        scan.errors.push_back(fmt::format("broken symlink: {}", shown(entry)));
    } else if (!paths::lies_under(target, root)) {
        scan.errors.push_back(fmt::format("symlink escapes skill root: {}", shown(entry)));
    } else if (fs::is_regular_file(target, ec)) {
        scan = inspect_charged(budget, entry, target);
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
    // The default budget holds the largest values of its types, so neither bytes nor time cut this
    // walk short in practice.
    ScanBudget unlimited;
    return scan_directory_risks(directory, root, unlimited);
}

RiskScan scan_directory_risks(const fs::path& directory, const fs::path& root, ScanBudget& budget) {
    RiskScan scan;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) {
        scan.errors.push_back(fmt::format("unreadable skill directory: {}", shown(directory)));
        return scan;
    }
    // `ec` is shared by the status query and the increment. After a failed query, `continue` still
    // runs the increment, which sets it afresh, so past the loop it speaks only of the listing.
    for (; it != fs::directory_iterator() && budget.exhausted == ScanBudget::Spent::Nothing; it.increment(ec)) {
        const fs::path& entry = it->path();
        const auto status = it->symlink_status(ec);
        if (ec) {
            scan.errors.push_back(fmt::format("unreadable entry under {}", shown(directory)));
            continue;
        }
        const std::string name = shown(entry.filename());
        // A hidden entry is only warned about here; it still goes through the checks below like
        // any other.
        if (name.starts_with('.') && std::ranges::find(kUnremarkableHiddenNames, name) == kUnremarkableHiddenNames.end()) {
            scan.warnings.push_back(fmt::format("hidden entry: {}", shown(entry)));
        }
        // The status is that of the entry itself, not of a link's target, so a link to a folder
        // never reaches the recursion.
        if (fs::is_symlink(status)) {
            scan.append(scan_link(entry, root, budget));
        } else if (fs::is_regular_file(status)) {
            scan.append(inspect_charged(budget, entry, entry));
        } else if (fs::is_directory(status)) {
            // `root` stays the skill's own folder at every depth, so a link in a subfolder may
            // point to a file elsewhere in the skill.
            scan.append(scan_directory_risks(entry, root, budget));
        } else {
            scan.errors.push_back(fmt::format("unsupported skill entry: {}", shown(entry)));
        }
    }
    // The listing itself broke off: the rest of the folder was never seen.
    if (ec) scan.errors.push_back(fmt::format("unreadable entry under {}", shown(directory)));
    return scan;
}

} // namespace tovalo::services::skill_registry::verification::directory_scan

/*
 * Turns one file of a skill folder into a RiskScan of errors and warnings. inspect_skill_file
 * drives the work: it judges the names, stats and opens the target, then takes one of two routes
 * by size, reading only a short head of an oversized file and the whole content of any other.
 * Whole content is checked for an executable's magic number and for being plain text, and plain
 * text goes on to scan_text even when a magic number was found. Messages pile up in the one
 * RiskScan, so an early return still delivers those already gathered.
 */
#include "services/skill_registry/verification/file_scan.hpp"

#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "services/skill_registry/file_reading.hpp"
#include "services/skill_registry/hash_scheme.hpp"
#include "services/skill_registry/verification/directory_scan.hpp"
#include "services/skill_registry/verification/risk_patterns/child_process.hpp"
#include "services/skill_registry/verification/risk_patterns/risk_patterns.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/overflow.hpp"
#include "services/skill_registry/verification/shell_delete_scan/find_offsets.hpp"
#include "utils/content/hashing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <sys/stat.h>

namespace tovalo::services::skill_registry::verification::file_scan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBroadDeleteLabel = "broad recursive deletion of a system or home root";

// Entries must be lower-case and without the dot: extension_is_one_of folds the path's extension,
// not the table.
constexpr std::array<std::string_view, 33> kScannableExtensions{
    "bash", "cjs", "conf", "cfg",  "css",        "csv", "go",  "html", "ini", "java", "js",
    "json", "jsx", "lua",  "md",   "mjs",        "pl",  "properties",  "ps1", "py",   "rb",
    "rs",   "sh",  "sql",  "toml", "ts",         "tsx", "tsv", "txt",  "xml", "yaml", "yml", "zsh"};

struct Magic {
    std::string_view bytes;
    std::string_view name;
};

// Bytes are compared in file order, so each Mach-O number is listed in both byte orders. The ELF
// literal is split because the E would otherwise be read as another hex digit of the escape. A
// number with a zero byte could not be added this way, since the string_view would end there.
constexpr std::array<Magic, 9> kFourByteMagic{{
    {"\x7F" "ELF", "ELF"},
    {"\xFE\xED\xFA\xCE", "Mach-O"},
    {"\xCE\xFA\xED\xFE", "Mach-O"},
    {"\xFE\xED\xFA\xCF", "Mach-O"},
    {"\xCF\xFA\xED\xFE", "Mach-O"},
    {"\xCA\xFE\xBA\xBE", "Mach-O fat"},
    {"\xBE\xBA\xFE\xCA", "Mach-O fat"},
    {"\xCA\xFE\xBA\xBF", "Mach-O fat"},
    {"\xBF\xBA\xFE\xCA", "Mach-O fat"},
}};

std::string shown(const fs::path& path) { return platform::text::from_utf8_lossy(path.native()); }

} // namespace

bool extension_is_one_of(const fs::path& path, std::span<const std::string_view> table) {
    auto extension = final_extension(path);
    if (!extension || !platform::text::is_valid_utf8(*extension)) return false;
    // Folded by hand so that the locale plays no part and bytes of multi-byte characters stay as
    // they are: "run.PY" is looked up as "py".
    std::ranges::transform(*extension, extension->begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::ranges::find(table, *extension) != table.end();
}

namespace {

void add_unique(std::vector<std::string>& messages, std::string message) {
    if (std::ranges::find(messages, message) == messages.end()) messages.push_back(std::move(message));
}

void scan_text(RiskScan& scan, const std::string& path, std::string_view text, bool conservative_delete_check,
               bool pinned_fixture) {
    // The conservative check runs only when the first one finds nothing, and either way the file
    // gets at most one message for broad deletion.
    const bool broad_delete =
        !shell_delete_scan::find_offsets(text, 0).empty() ||
        (conservative_delete_check &&
         shell_delete_scan::analysis::overflow::conservatively_contains_broad_recursive_delete(text));
    if (broad_delete) scan.errors.push_back(fmt::format("{}: {}", path, kBroadDeleteLabel));

    for (const auto& row : risk_patterns::compiled_risk_patterns()) {
        // The verification's time ran out in this file: its caller refuses the skill.
        if (shell_delete_scan::ScanDeadline::passed()) return;
        if (!row.regex.search(text)) continue;
        // Pinning only moves blocking rows to the warnings; a broad deletion found above remains
        // an error even for the pinned fixture.
        auto& findings = row.severity == RiskSeverity::Blocking && !pinned_fixture ? scan.errors : scan.warnings;
        findings.push_back(fmt::format("{}: {}", path, row.label));
    }

    namespace child_process = risk_patterns::child_process;
    const std::string dynamic_execution = fmt::format("{}: dynamic execution", path);
    if (child_process::contains_aliased_child_process_exec(text) ||
        child_process::contains_direct_child_process_exec(text)) {
        add_unique(scan.warnings, dynamic_execution);
    }
    // Text with both `child_process.exec(a)` and `exec(b)` satisfies both conditions, yet
    // add_unique leaves a single warning.
    if (child_process::contains_bare_exec_call(text)) add_unique(scan.warnings, dynamic_execution);
}

} // namespace

std::optional<std::string> final_extension(const fs::path& path) {
    const fs::path extension = path.extension();
    // ".bashrc" has no extension by the standard library's rule and gives nothing, while "notes."
    // has the extension "." and gives an empty string, so callers do not count it as
    // extensionless.
    if (extension.empty()) return std::nullopt;
    return extension.native().substr(1);
}

bool has_scannable_extension(const fs::path& path) { return extension_is_one_of(path, kScannableExtensions); }

// The result is a view of the caller's bytes, not a copy, so it is valid only as long as they are.
std::optional<std::string_view> plain_utf8_text(std::string_view bytes) {
    const bool control = std::ranges::any_of(bytes, [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && c != '\t' && c != '\n' && c != '\r';
    });
    if (control || !platform::text::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string_view> executable_magic_name(std::string_view bytes) {
    if (bytes.size() >= 4) {
        for (const auto& magic : kFourByteMagic) {
            if (bytes.starts_with(magic.bytes)) return magic.name;
        }
    }
    if (bytes.starts_with("MZ")) return "PE/MZ";
    return std::nullopt;
}

bool is_pinned_non_blocking_security_fixture(const fs::path& entry, std::string_view text) {
    std::vector<std::string> components;
    // Root, "." and ".." components are dropped, not resolved, so "./a/./b" compares as a, b.
    for (const auto& component : entry) {
        const std::string& name = component.native();
        if (name.empty() || name == "/" || name == "." || name == "..") continue;
        if (platform::text::is_valid_utf8(name)) components.push_back(name);
    }
    constexpr std::array<std::string_view, 4> kTail{kPinnedFixtureSkillName, "tests", "fixtures", kPinnedFixtureFileName};
    // The size test has to come first: with fewer than four components, the iterator below would
    // point before the beginning.
    if (components.size() < kTail.size() ||
        !std::equal(kTail.begin(), kTail.end(), components.end() - static_cast<std::ptrdiff_t>(kTail.size()))) {
        return false;
    }
    // The digest covers the whole text, so editing a single byte of the fixture makes its blocking
    // patterns errors again. It is computed only once the path has matched.
    return utils::content::sha256_hash(text) == kPinnedFixtureSha256;
}

RiskScan inspect_skill_file(const fs::path& entry, const fs::path& target) {
    RiskScan scan;
    const std::string path = shown(entry);
    // Both names count, so a link called notes.md is still judged by the extension of what it
    // points to. The scan goes on afterwards, and the content can add further messages.
    if (directory_scan::has_suspicious_extension(entry) || directory_scan::has_suspicious_extension(target)) {
        scan.errors.push_back(fmt::format("executable or binary file requires manual review: {}", path));
    }
    struct stat metadata {};
    if (::stat(target.c_str(), &metadata) != 0) {
        scan.errors.push_back(fmt::format("unreadable file metadata: {}", path));
        return scan;
    }
    const bool executable = (metadata.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    const std::string_view read_failure = executable ? "unreadable executable file" : "unreadable skill file";
    // Non-blocking: a file swapped for a FIFO after the walk saw it must not hang the scan.
    const platform::process::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        scan.errors.push_back(fmt::format("{}: {}", read_failure, path));
        return scan;
    }
    const bool scannable = has_scannable_extension(entry) || has_scannable_extension(target);
    const bool extensionless = !final_extension(entry) || !final_extension(target);

    // Strictly greater: a file of exactly 1,000,000 bytes is still scanned in full.
    if (static_cast<std::uint64_t>(metadata.st_size) > kStaticScanLimit) {
        scan.warnings.push_back(fmt::format("large file requires manual review: {}", path));
        const auto head = read_at_most(fd.get(), kLargeFileHeadBytes);
        if (!head) {
            scan.errors.push_back(fmt::format("unreadable skill file: {}", path));
            return scan;
        }
        if (auto magic = executable_magic_name(*head)) {
            scan.errors.push_back(fmt::format("{} executable content is not allowed: {}", *magic, path));
        }
        // Only a file with an extension on both names, neither of them scannable, no execute bit
        // and a non-text head gets away with the warning alone. A 5 MB PNG image does; a 5 MB
        // plain-text .log file also gets the size error.
        const bool known_binary = !scannable && !extensionless && !executable && !plain_utf8_text(*head);
        if (!known_binary) {
            scan.errors.push_back(
                fmt::format("text-like file exceeds the {}-byte static scan limit: {}", kStaticScanLimit, path));
        }
        return scan;
    }

    const auto bytes = read_at_most(fd.get(), kStaticScanLimit + 1);
    if (!bytes) {
        scan.errors.push_back(fmt::format("{}: {}", read_failure, path));
        return scan;
    }
    // The size from stat need not match what the read delivers, for instance when the target is a
    // pipe, so the limit is tested again on the bytes themselves.
    if (bytes->size() > kStaticScanLimit) {
        scan.errors.push_back(
            fmt::format("text-like file exceeds the {}-byte static scan limit: {}", kStaticScanLimit, path));
        return scan;
    }
    const auto magic = executable_magic_name(*bytes);
    if (magic) scan.errors.push_back(fmt::format("{} executable content is not allowed: {}", *magic, path));
    const auto text = plain_utf8_text(*bytes);
    if (!text) {
        // An executable with a known magic number already has its error. A non-executable file
        // whose extensions are both present and unscannable, such as an image, returns here
        // without a message about its content.
        if (executable && !magic) {
            scan.errors.push_back(fmt::format("executable file has unknown non-text content: {}", path));
        } else if (!executable && (scannable || extensionless)) {
            scan.errors.push_back(fmt::format("scannable source file is not plain UTF-8 text: {}", path));
        }
        return scan;
    }
    // The execute bit rules out the pinned exception, and also the conservative delete check
    // below. That check is meant for plain text under a name that is not scannable, such as
    // "Makefile" or "run.log".
    const bool pinned = !executable && is_pinned_non_blocking_security_fixture(entry, *text);
    scan_text(scan, path, *text, !executable && !scannable, pinned);
    return scan;
}

} // namespace tovalo::services::skill_registry::verification::file_scan

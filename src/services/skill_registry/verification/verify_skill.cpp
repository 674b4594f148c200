/*
 * Checks a skill folder in steps, and the first step that fails decides the result. Path, SKILL.md
 * and frontmatter come first; then the tree is walked, hashed, walked and hashed again, all under
 * one deadline. Errors found by the first walk end the run before any hashing. Otherwise the
 * second walk and second hash supply what is reported, and the first hash serves only to detect a
 * change in between.
 */
#include "services/skill_registry/verification/verify_skill.hpp"

#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "services/skill_registry/file_reading.hpp"
#include "services/skill_registry/frontmatter.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/types.hpp"
#include "services/skill_registry/verification/directory_scan.hpp"
#include "services/skill_registry/verification/file_scan.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <tuple>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace tovalo::services::skill_registry::verification {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDescriptionCharacters = 1024;

using Failure = std::unexpected<std::string>;

std::expected<std::string, std::string> load_skill_markdown(const fs::path& skill_dir) {
    const auto unreadable = Failure("missing or unreadable SKILL.md");
    const auto too_large =
        Failure(fmt::format("SKILL.md exceeds the {}-byte static scan limit", file_scan::kStaticScanLimit));
    // Non-blocking, and only a regular file: a FIFO named SKILL.md must not hang verification.
    const platform::process::UniqueFd fd(
        ::open((skill_dir / paths::kSkillFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    // The status comes from the open descriptor, so it describes the very file that is read below,
    // even if the path is replaced meanwhile.
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return unreadable;
    if (static_cast<std::uint64_t>(status.st_size) > file_scan::kStaticScanLimit) return too_large;
    // The file may have grown since its status was read, so the bytes are counted too. One more
    // than the limit is asked for, to tell a full-size file from an oversized one: exactly the
    // limit passes, the limit plus one is refused.
    auto content = read_at_most(fd.get(), file_scan::kStaticScanLimit + 1);
    if (!content) return unreadable;
    if (content->size() > file_scan::kStaticScanLimit) return too_large;
    if (!platform::text::is_valid_utf8(*content)) return Failure("SKILL.md is not UTF-8 text");
    return std::move(*content);
}

// The last named component: "skills/alpha/" and "skills/alpha/." both name "alpha".
std::optional<std::string> final_component(const fs::path& path) {
    std::optional<std::string> last;
    for (const auto& component : path) {
        const std::string& name = component.native();
        if (name.empty() || name == ".") continue;
        // The root and ".." clear the name, as neither says what the folder is called; a later
        // name sets it again. So "a/../b" gives "b", while "a/..", "/" and "." give nothing.
        last = name == "/" || name == ".." ? std::nullopt : std::optional(name);
    }
    return last;
}

std::expected<void, std::string> validate_skill_frontmatter(std::string_view markdown, const fs::path& skill_dir) {
    const auto parsed = frontmatter::parse_frontmatter(markdown);
    if (!parsed) return Failure("SKILL.md has no valid YAML frontmatter");
    if (!parsed->name || parsed->name->empty()) return Failure("frontmatter missing non-empty name");
    if (!is_valid_skill_slug(*parsed->name)) {
        return Failure("frontmatter name must be at most 64 lowercase letters, digits, and single hyphens");
    }
    const auto folder_name = final_component(skill_dir);
    // The name comes from the path as passed, not the resolved one, so a link is judged by its own
    // name and a bare "." is refused.
    if (!folder_name || !platform::text::is_valid_utf8(*folder_name) || *folder_name != *parsed->name) {
        return Failure("frontmatter name must match the skill directory name");
    }
    const auto& description = parsed->description;
    if (!description || utils::text::trim(*description).empty() ||
        frontmatter::count_characters(*description) > kMaxDescriptionCharacters) {
        return Failure("frontmatter description must contain 1-1024 characters");
    }
    return {};
}

// Every caller passes a result that holds only the path so far, so a stopped verification carries
// one error, no warnings, no hash and verified false.
VerificationResult stopped(VerificationResult result, std::string error) {
    result.errors = {std::move(error)};
    return result;
}

std::string limit_error(directory_scan::ScanBudget::Spent spent, const VerificationLimits& limits) {
    if (spent == directory_scan::ScanBudget::Spent::Bytes) {
        return fmt::format("skill files exceed the {}-byte limit of one verification", limits.max_bytes);
    }
    return fmt::format("skill verification exceeded its {:g}-second limit",
                       std::chrono::duration<double>(limits.max_time).count());
}

} // namespace

VerificationResult verify_skill(const fs::path& skill_dir) { return verify_skill(skill_dir, [] {}); }

VerificationResult verify_skill(const fs::path& skill_dir, const std::function<void()>& after_first_hash) {
    return verify_skill(skill_dir, after_first_hash, VerificationLimits{});
}

VerificationResult verify_skill(const fs::path& skill_dir, const std::function<void()>& after_first_hash,
                                const VerificationLimits& limits) {
    // Fixed once, before any file is touched, so no later step gets fresh time.
    const auto deadline = std::chrono::steady_clock::now() + limits.max_time;
    // Each walk gets a new byte budget but the same deadline: with the default of 16,000,000
    // bytes, the two walks may scan up to 32,000,000 together.
    const auto walk = [&](const fs::path& root) {
        directory_scan::ScanBudget budget{limits.max_bytes, deadline, limits.max_file_bytes};
        auto scan = directory_scan::scan_directory_risks(skill_dir, root, budget);
        return std::pair{std::move(scan), budget.exhausted};
    };
    using Spent = directory_scan::ScanBudget::Spent;
    VerificationResult result;
    result.path = platform::text::from_utf8_lossy(skill_dir.native());
    // Must run on the path as passed, since canonical below resolves ".." away. Whole components
    // are compared, so a folder named "a..b" passes.
    for (const auto& component : skill_dir) {
        if (component == "..") return stopped(std::move(result), "path contains traversal components");
    }
    std::error_code ec;
    const fs::path root = fs::canonical(skill_dir, ec);
    if (ec) return stopped(std::move(result), "path is missing or unreadable");
    if (!fs::is_directory(root, ec)) return stopped(std::move(result), "path does not resolve to a directory");
    const auto markdown = load_skill_markdown(skill_dir);
    if (!markdown) return stopped(std::move(result), markdown.error());
    if (auto valid = validate_skill_frontmatter(*markdown, skill_dir); !valid) {
        return stopped(std::move(result), valid.error());
    }

    auto [scan, spent] = walk(root);
    if (spent != Spent::Nothing) return stopped(std::move(result), limit_error(spent, limits));
    if (!scan.errors.empty()) {
        result.errors = std::move(scan.errors);
        result.warnings = std::move(scan.warnings);
        return result;
    }
    const source_scan::HashBounds hash_bounds{limits.max_file_bytes, deadline};
    const auto first_hash = source_scan::hash_skill_directory(skill_dir, hash_bounds);
    if (!first_hash) {
        if (first_hash.error() == source_scan::HashRefusal::OutOfTime) {
            return stopped(std::move(result), limit_error(Spent::Time, limits));
        }
        // A file the walk found within the bound and the hash past it grew in between.
        if (first_hash.error() == source_scan::HashRefusal::FileTooLarge) {
            return stopped(std::move(result), "skill source changed during verification");
        }
        return stopped(std::move(result), "skill tree contains an unreadable or unsupported entry");
    }
    // Called unconditionally, so it must hold a callable: an empty std::function throws
    // bad_function_call here.
    after_first_hash();
    // Walked and hashed again: a folder that changed while it was scanned
    // must not pass with a hash of content nobody looked at.
    std::tie(scan, spent) = walk(root);
    if (spent != Spent::Nothing) return stopped(std::move(result), limit_error(spent, limits));
    const auto second_hash = source_scan::hash_skill_directory(skill_dir, hash_bounds);
    // The clock is read once more because a hash may finish just past the deadline; that run is
    // refused too, even with equal hashes.
    if ((!second_hash && second_hash.error() == source_scan::HashRefusal::OutOfTime) ||
        std::chrono::steady_clock::now() >= deadline) {
        return stopped(std::move(result), limit_error(Spent::Time, limits));
    }
    // The first hash holds a value here, so a second hash refused for size or an unreadable entry
    // compares unequal and counts as a change.
    if (second_hash != first_hash) scan.errors.emplace_back("skill source changed during verification");
    result.errors = std::move(scan.errors);
    result.warnings = std::move(scan.warnings);
    // Set even when errors were found, so a present hash alone does not mean the skill passed;
    // only verified says that.
    if (second_hash) result.source_hash = *second_hash;
    result.verified = result.errors.empty() && result.source_hash.has_value();
    return result;
}

} // namespace tovalo::services::skill_registry::verification

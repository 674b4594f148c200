// Static verification of one skill folder: what the registry found wrong with
// it (errors block it), what needs a look (warnings), and the folder's hash.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry {

struct VerificationResult {
    std::string path;                       // the folder as passed, lossy UTF-8
    std::vector<std::string> errors;        // in the order found; empty when it passed
    std::vector<std::string> warnings;
    std::optional<std::string> source_hash; // hash_skill_directory after the scan
    bool verified = false;                  // no errors and a hash
};

} // namespace tovalo::services::skill_registry

namespace tovalo::services::skill_registry::verification {

// What one skill's verification may read and how long it may take; past
// either the skill is refused with the reason. Verification holds a project
// skill lock, and a skill's files are outside input.
struct VerificationLimits {
    // The text scanned in one walk over the folder (each file counts at most
    // the static scan limit).
    std::uint64_t max_bytes = 16'000'000;
    // Walks, scans and both folder hashes together.
    std::chrono::steady_clock::duration max_time = std::chrono::seconds(30);
    // The size of any one file of the folder, which the hashes read whole.
    std::uint64_t max_file_bytes = 64 * 1024 * 1024;
};

// Scans the folder without changing it; problems become error texts, never a
// failure. Blocks on the file system: run it on a blocking worker; any number
// may run at once.
VerificationResult verify_skill(const std::filesystem::path& skill_dir);

// The same, calling `after_first_hash` between the first folder hash and the
// second walk (tests change the folder there).
VerificationResult verify_skill(const std::filesystem::path& skill_dir, const std::function<void()>& after_first_hash);
// The same within `limits`.
VerificationResult verify_skill(const std::filesystem::path& skill_dir, const std::function<void()>& after_first_hash,
                                const VerificationLimits& limits);

} // namespace tovalo::services::skill_registry::verification

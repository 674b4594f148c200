// Static verification of one skill folder: what the registry found wrong with
// it (errors block it), what needs a look (warnings), and the folder's hash.
#pragma once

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

// Scans the folder without changing it; problems become error texts, never a
// failure. Blocks on the file system: run it on a blocking worker; any number
// may run at once.
VerificationResult verify_skill(const std::filesystem::path& skill_dir);

// The same, calling `after_first_hash` between the first folder hash and the
// second walk (tests change the folder there).
VerificationResult verify_skill(const std::filesystem::path& skill_dir, const std::function<void()>& after_first_hash);

} // namespace tovalo::services::skill_registry::verification

// The walk over a skill folder: hidden entries, symbolic links and special
// files by their kind, every file through the file inspection. Links are
// never followed into folders; a link must resolve inside the skill.
#pragma once

#include "services/skill_registry/verification/risk_scan.hpp"

#include <filesystem>

namespace tovalo::services::skill_registry::verification::directory_scan {

// The findings of `directory` and everything below it, in the order the
// system lists the entries. `root` is the skill folder's canonical path.
RiskScan scan_directory_risks(const std::filesystem::path& directory, const std::filesystem::path& root);

// Whether the final extension names a native executable, library or
// compiled bytecode (ASCII letters lower-cased).
bool has_suspicious_extension(const std::filesystem::path& path);

} // namespace tovalo::services::skill_registry::verification::directory_scan

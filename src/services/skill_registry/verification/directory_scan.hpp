// The walk over a skill folder: hidden entries, symbolic links and special
// files by their kind, every file through the file inspection. Links are
// never followed into folders; a link must resolve inside the skill.
#pragma once

#include "services/skill_registry/verification/risk_scan.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>

namespace tovalo::services::skill_registry::verification::directory_scan {

// What one walk may still spend. Once a file would take it past its bytes or
// the time has run out, the walk stops and `exhausted` says which. A file
// larger than `max_file_bytes` is an error of its own, found by its size
// before anything reads it.
struct ScanBudget {
    enum class Spent { Nothing, Bytes, Time };
    std::uint64_t bytes_left = std::numeric_limits<std::uint64_t>::max();
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::uint64_t max_file_bytes = std::numeric_limits<std::uint64_t>::max();
    Spent exhausted = Spent::Nothing;
};

// The findings of `directory` and everything below it, in the order the
// system lists the entries. `root` is the skill folder's canonical path.
RiskScan scan_directory_risks(const std::filesystem::path& directory, const std::filesystem::path& root);
// The same within `budget`: each file read charges its size, at most the
// static scan limit; the time is checked before each file and, in the delete
// scan, within it.
RiskScan scan_directory_risks(const std::filesystem::path& directory, const std::filesystem::path& root,
                              ScanBudget& budget);

// Whether the final extension names a native executable, library or
// compiled bytecode (ASCII letters lower-cased).
bool has_suspicious_extension(const std::filesystem::path& path);

} // namespace tovalo::services::skill_registry::verification::directory_scan

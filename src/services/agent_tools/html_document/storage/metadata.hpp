// The "metadata.json" of a saved HTML document: which document its folder
// holds, its published file and every revision published so far. The file is
// written with sorted keys and read strictly (an unknown or repeated key, a
// missing key or a wrong type refuses the whole file), so that a folder this
// tool did not write, or a newer format, is never revised by mistake.
#pragma once

#include "error/app_error.hpp"
#include "runtime/chat_agent.hpp"
#include "services/agent_tools/html_document/storage/saved_explainer.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::html_document::storage {

// One published revision; the caller fills every value and storage keeps it as given.
struct DocumentRevision {
    std::uint64_t revision = 0;        // 1, then one more than the last
    std::string saved_at;              // RFC 3339 in UTC, whole seconds, "Z" (saved_at_text)
    std::string session_id;
    std::optional<std::string> run_id;
    runtime::ChatAgent engine = runtime::ChatAgent::Codex;
    std::string title;
    std::string brief;
    std::uint64_t html_bytes = 0;
    bool operator==(const DocumentRevision&) const = default;
};

struct DocumentMetadata {
    std::string document_id;                       // the folder's name
    std::string html_file;                         // the published file's name
    std::optional<std::string> project_directory;  // of the session that created it
    std::string created_at;                        // "savedAt" of the first revision
    std::vector<DocumentRevision> revisions;       // oldest first
    std::optional<DocumentExplains> explains;
    bool operator==(const DocumentMetadata&) const = default;
};

// A commit time as "savedAt" holds it: "2025-03-14T09:26:53Z" (the fraction dropped).
std::string saved_at_text(std::chrono::system_clock::time_point time);

// The JSON value of the metadata: keys sorted, "explains" left out when none,
// null for a missing project directory or run id.
nlohmann::json metadata_json(const DocumentMetadata& metadata);
// The file's text: two-space indentation, no final newline. Fails (instead of
// throwing) when a text is not UTF-8.
Result<std::string> metadata_text(const DocumentMetadata& metadata);

// The text of the folder's "metadata.json"; none when it cannot be read.
std::optional<std::string> read_metadata_file(const std::filesystem::path& folder);
// Reads the file's text strictly; the error's detail names the offending key.
Result<DocumentMetadata> read_metadata(std::string_view text);

} // namespace tovalo::services::agent_tools::html_document::storage

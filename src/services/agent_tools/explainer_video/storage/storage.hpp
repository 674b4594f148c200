// The folder of one explainer video while a call makes its next revision: the
// published video, its history in "metadata.json" and the draft files. A
// revision shows only once it is complete; a call that fails or is abandoned
// leaves the earlier saved video exactly as it was. Every operation blocks on
// file I/O; callers run it on the blocking pool.
#pragma once

#include "chat/contracts/tool.hpp"
#include "error/app_error.hpp"
#include "services/agent_tools/explainer_video/scenes/scene.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::storage {

inline constexpr std::string_view kDraftFile = "draft.mp4";
inline constexpr std::string_view kNarrationFile = "narration.wav";
inline constexpr std::string_view kMetadataFile = "metadata.json";
inline constexpr std::string_view kMetadataMismatch = "videoPath does not match its saved metadata.";
inline constexpr std::size_t kBriefLineChars = 240;

struct VideoRevision {
    std::uint64_t revision = 0;
    std::string saved_at;
    std::string session_id;
    std::optional<std::string> run_id;
    std::string title;
    std::string brief;
    std::uint64_t video_bytes = 0;
    chat::contracts::ChatExplainerVideo facts;
    std::vector<scenes::Scene> scenes;
    bool operator==(const VideoRevision&) const = default;
};

struct VideoMetadata {
    std::string document_id;
    std::string video_file;
    std::optional<std::string> project_directory;
    std::string created_at;
    std::vector<VideoRevision> revisions;
    bool operator==(const VideoMetadata&) const = default;
};

// Strict: an undeclared or repeated member refuses the record ("struct
// VideoMetadata", "struct VideoRevision" in type errors).
Result<VideoMetadata> read_metadata_text(std::string_view text);
// Members of every object ordered by name; absent optionals written as null.
nlohmann::json metadata_to_json(const VideoMetadata& metadata);

// The brief's first line without a closing carriage return, cut to 240 characters.
std::string brief_line(std::string_view brief);
// Now in UTC, whole seconds, "Z": 2025-03-04T05:06:07Z.
std::string utc_now_seconds();

// Who made a revision.
struct JobIdentity {
    std::string session_id;
    std::optional<std::string> run_id;
    std::optional<std::string> project_directory;
};

// The handle of one video folder for one call; the folder stays reserved for
// the handle's life. Dropped without a commit, it discards the draft: a new
// video's folder goes, a reopened one keeps its published revision.
class VideoDrafts {
public:
    static std::expected<VideoDrafts, std::string> new_video(const std::filesystem::path& root,
                                                             std::string_view session_id, std::string_view document_id,
                                                             std::string_view title);
    static std::expected<VideoDrafts, std::string> open_saved(const std::filesystem::path& root,
                                                              std::string_view video_path);

    VideoDrafts(VideoDrafts&& other) noexcept;
    // Discards this handle's own draft first.
    VideoDrafts& operator=(VideoDrafts&& other) noexcept;
    VideoDrafts(const VideoDrafts&) = delete;
    ~VideoDrafts();

    // Publishes "draft.mp4" as the next revision; on failure the handle is
    // unchanged and the draft is discarded on drop.
    std::expected<void, std::string> commit(const JobIdentity& job, std::string_view title, std::string_view brief,
                                            const std::vector<scenes::Scene>& scenes,
                                            const chat::contracts::ChatExplainerVideo& facts);

    const std::filesystem::path& folder() const { return folder_; }
    const std::string& file_name() const { return file_name_; }
    const std::optional<VideoMetadata>& metadata() const { return metadata_; }
    bool committed() const { return committed_; }

private:
    VideoDrafts(std::filesystem::path folder, std::string file_name, worker_core::saved::FolderInUse in_use,
                std::optional<VideoMetadata> metadata)
        : folder_(std::move(folder)), file_name_(std::move(file_name)), in_use_(std::move(in_use)),
          metadata_(std::move(metadata)) {}
    void discard();

    std::filesystem::path folder_;
    std::string file_name_;
    std::optional<worker_core::saved::FolderInUse> in_use_;
    std::optional<VideoMetadata> metadata_;
    bool committed_ = false;
    bool moved_from_ = false;
};

} // namespace tovalo::services::agent_tools::explainer_video::storage

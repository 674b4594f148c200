/*
 * Keeps one video's folder consistent while a call makes a revision. `VideoDrafts` is obtained
 * from `new_video()` or `open_saved()`, the caller puts the draft file into `folder()`, and
 * `commit()` publishes it together with the extended history. An empty `metadata_` marks a new
 * video, and this decides both how `commit()` numbers the revision and how much `discard()`
 * removes. Destruction without a commit discards the draft while the folder is still reserved.
 */
#include "services/agent_tools/explainer_video/storage/storage.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "services/agent_tools/worker_core/saved/publication.hpp"
#include "utils/text/characters.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tovalo::services::agent_tools::explainer_video::storage {

namespace fs = std::filesystem;
namespace publication = worker_core::saved::publication;
using platform::json::Json;
using platform::json::ObjectReader;

namespace {

constexpr std::string_view kLogTarget = "tovalo::services::agent_tools::explainer_video::storage";

// These lists, the readers and the JSON writers must change together: a member that is written but
// not listed here would make the saved history unreadable, as `refuse_unknown()` rejects it.
constexpr std::array<std::string_view, 5> kMetadataFields{"documentId", "videoFile", "projectDirectory", "createdAt",
                                                          "revisions"};
constexpr std::array<std::string_view, 9> kRevisionFields{"revision", "savedAt", "sessionId", "runId", "title",
                                                          "brief",    "videoBytes", "facts", "scenes"};

const worker_core::saved::SavedFileRule kVideoRule{"videoPath", "an MP4 file", ".mp4", kDraftFile};

Result<VideoRevision> read_revision(const Json& value) {
    auto r = TRY(ObjectReader::open(value, "struct VideoRevision"));
    TRY(r.refuse_unknown(kRevisionFields));
    VideoRevision revision;
    revision.revision = TRY(r.u64("revision"));
    revision.saved_at = TRY(r.string("savedAt"));
    revision.session_id = TRY(r.string("sessionId"));
    revision.run_id = TRY(r.optional_string("runId"));
    revision.title = TRY(r.string("title"));
    revision.brief = TRY(r.string("brief"));
    revision.video_bytes = TRY(r.u64("videoBytes"));
    revision.facts = TRY(r.field("facts", chat::contracts::read_chat_explainer_video));
    revision.scenes = TRY(r.field("scenes", scenes::read_scenes));
    return revision;
}

Result<VideoMetadata> read_metadata(const Json& value) {
    auto r = TRY(ObjectReader::open(value, "struct VideoMetadata"));
    TRY(r.refuse_unknown(kMetadataFields));
    VideoMetadata metadata;
    metadata.document_id = TRY(r.string("documentId"));
    metadata.video_file = TRY(r.string("videoFile"));
    metadata.project_directory = TRY(r.optional_string("projectDirectory"));
    metadata.created_at = TRY(r.string("createdAt"));
    metadata.revisions = TRY(r.field("revisions", [](const Json& v) { return platform::json::read_array(v, read_revision); }));
    return metadata;
}

Json revision_to_json(const VideoRevision& revision) {
    return Json{{"revision", revision.revision},
                {"savedAt", revision.saved_at},
                {"sessionId", revision.session_id},
                {"runId", platform::json::nullable(revision.run_id)},
                {"title", revision.title},
                {"brief", revision.brief},
                {"videoBytes", revision.video_bytes},
                {"facts", chat::contracts::to_json_value(revision.facts)},
                {"scenes", scenes::scenes_to_json(revision.scenes)}};
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: {}", path.string(), std::error_code(errno, std::generic_category()).message()));
    std::ostringstream text;
    // An empty file sets the fail bit on `text`, not on `in`, so it comes back as an empty string
    // and is left for the JSON reader to judge.
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(fmt::format("{}: could not be read", path.string()));
    return std::move(text).str();
}

} // namespace

Result<VideoMetadata> read_metadata_text(std::string_view text) {
    return platform::json::read_text(text, read_metadata);
}

nlohmann::json metadata_to_json(const VideoMetadata& metadata) {
    Json revisions = Json::array();
    for (const auto& revision : metadata.revisions) revisions.push_back(revision_to_json(revision));
    return Json{{"documentId", metadata.document_id},
                {"videoFile", metadata.video_file},
                {"projectDirectory", platform::json::nullable(metadata.project_directory)},
                {"createdAt", metadata.created_at},
                {"revisions", std::move(revisions)}};
}

std::string brief_line(std::string_view brief) {
    // Without a line feed `find` gives npos and the whole brief is taken. "Heat pumps\r\nMore"
    // gives "Heat pumps" once the carriage return is dropped.
    std::string_view line = brief.substr(0, brief.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(utils::text::first_chars(line, kBriefLineChars));
}

std::string utc_now_seconds() {
    // Rounded down to whole seconds first, because `%S` would otherwise print the clock's fraction
    // as well.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

// The handle starts without metadata, which tells `discard()` that the whole folder belongs to
// this call and may be removed.
std::expected<VideoDrafts, std::string> VideoDrafts::new_video(const fs::path& root, std::string_view session_id,
                                                               std::string_view document_id, std::string_view title) {
    auto folder = worker_core::saved::new_folder(root, session_id, document_id);
    if (!folder) return std::unexpected(std::move(folder).error());
    // Reserved before the directory is created, so a refused reservation creates nothing here. A
    // later failure releases it when `in_use` goes out of scope.
    auto in_use = worker_core::saved::FolderInUse::take(std::string(document_id));
    if (!in_use) return std::unexpected(std::move(in_use).error());
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected(ec.message());
    return VideoDrafts(std::move(*folder), worker_core::saved::file_name("video", title, ".mp4"), std::move(*in_use),
                       std::nullopt);
}

// Works in a fixed order: resolve the path, reserve the folder, settle it, then read and check the
// history. The folder is not touched by settling until this call holds the reservation.
std::expected<VideoDrafts, std::string> VideoDrafts::open_saved(const fs::path& root, std::string_view video_path) {
    auto saved = worker_core::saved::saved_file(root, video_path, kVideoRule);
    if (!saved) return std::unexpected(std::move(saved).error());
    const auto name = worker_core::saved::folder_name(saved->folder);
    // A folder whose name yields no id is still reserved under its plain file name, and is refused
    // by the check further down.
    auto in_use = worker_core::saved::FolderInUse::take(name.value_or(saved->folder.filename().string()));
    if (!in_use) return std::unexpected(std::move(in_use).error());
    // Every failure from here on drops `in_use`, which frees the folder.
    auto settled = publication::settle(saved->folder, std::string(kDraftFile), saved->file_name);
    if (!settled) return std::unexpected(settled.error().detail());
    auto text = read_whole(saved->folder / kMetadataFile);
    if (!text) return std::unexpected(std::move(text).error());
    auto metadata = read_metadata_text(*text);
    if (!metadata) return std::unexpected(metadata.error().detail());
    // The history must name this very file and folder. `!name` has to stand before `*name` is
    // read, and at least one revision is required because an opened video has been published
    // before.
    if (metadata->video_file != saved->file_name || !name || metadata->document_id != *name ||
        metadata->revisions.empty()) {
        return std::unexpected(std::string(kMetadataMismatch));
    }
    return VideoDrafts(std::move(saved->folder), std::move(saved->file_name), std::move(*in_use), std::move(*metadata));
}

// The source gives up its reservation and its duty to clean up. Without `moved_from_` its
// destructor would discard the draft that the new handle now owns.
VideoDrafts::VideoDrafts(VideoDrafts&& other) noexcept
    : folder_(std::move(other.folder_)), file_name_(std::move(other.file_name_)), in_use_(std::move(other.in_use_)),
      metadata_(std::move(other.metadata_)), committed_(other.committed_) {
    other.moved_from_ = true;
    other.in_use_.reset();
}

VideoDrafts& VideoDrafts::operator=(VideoDrafts&& other) noexcept {
    if (this == &other) return *this;
    // Runs while `folder_` and `file_name_` still describe the old draft, and before the old
    // reservation is released.
    if (!moved_from_) discard();
    in_use_.reset();
    folder_ = std::move(other.folder_);
    file_name_ = std::move(other.file_name_);
    if (other.in_use_) in_use_.emplace(std::move(*other.in_use_));
    metadata_ = std::move(other.metadata_);
    committed_ = other.committed_;
    // Copied from the source, so assigning from an emptied handle leaves this one empty too and
    // neither will discard anything.
    moved_from_ = other.moved_from_;
    other.in_use_.reset();
    other.moved_from_ = true;
    return *this;
}

VideoDrafts::~VideoDrafts() {
    // Members are destroyed after this body, so the reservation outlasts the clean-up.
    if (!moved_from_) discard();
}

// Runs from the destructor and from the noexcept assignment, so file errors go into `ec` or the
// log and are not passed on. After a commit there is nothing to discard.
void VideoDrafts::discard() {
    if (committed_) return;
    std::error_code ec;
    if (!metadata_) {
        fs::remove_all(folder_, ec);
        return;
    }
    // A reopened folder holds published work, so only the draft is settled and the narration
    // removed; the folder itself stays.
    auto settled = publication::settle(folder_, std::string(kDraftFile), file_name_);
    if (!settled) LOG_WARN(kLogTarget, "Could not discard a video draft error={}", settled.error().detail());
    fs::remove(folder_ / kNarrationFile, ec);
}

// Builds the new history in `next` and leaves the handle alone until publishing has succeeded, so
// an early return still lets the destructor discard the draft.
std::expected<void, std::string> VideoDrafts::commit(const JobIdentity& job, std::string_view title,
                                                     std::string_view brief, const std::vector<scenes::Scene>& scenes,
                                                     const chat::contracts::ChatExplainerVideo& facts) {
    const std::string now = utc_now_seconds();
    VideoMetadata next;
    std::uint64_t number = 1;
    if (metadata_) {
        next = *metadata_;
        // Counts on from the last stored revision, not from the list's length: after revision 4
        // comes 5. A new video starts at 1.
        if (!next.revisions.empty()) number = next.revisions.back().revision + 1;
    } else {
        // Derived by the same function that `open_saved()` uses for its comparison, so the two
        // agree when the video is reopened. The fields set here are fixed by the first revision
        // and are carried over by later ones.
        next.document_id = worker_core::saved::folder_name(folder_).value_or("");
        next.video_file = file_name_;
        next.project_directory = job.project_directory;
        next.created_at = now;
    }
    std::error_code ec;
    // Measured before publishing, while the file still has its draft name. A missing draft ends
    // the call here, with nothing published.
    const auto bytes = fs::file_size(folder_ / kDraftFile, ec);
    if (ec) return std::unexpected(ec.message());
    // The values follow the declaration order of `VideoRevision`, so a new field there needs its
    // place here.
    next.revisions.push_back(VideoRevision{number, now, job.session_id, job.run_id, std::string(title),
                                           brief_line(brief), static_cast<std::uint64_t>(bytes), facts, scenes});
    auto published = publication::publish(folder_, std::string(kDraftFile), file_name_, metadata_to_json(next));
    if (!published) return std::unexpected(published.error().detail());
    metadata_ = std::move(next);
    committed_ = true;
    // The narration is needed no longer once the video is published. A failed removal is ignored,
    // because the revision already stands.
    fs::remove(folder_ / kNarrationFile, ec);
    return {};
}

} // namespace tovalo::services::agent_tools::explainer_video::storage

/*
 * Carries one document call from a claimed folder through its drafts to a published revision, or
 * to nothing. new_document and open_saved each return a DocumentDrafts that holds the claim on its
 * folder; write_draft may then replace the draft repeatedly, until a successful commit or a
 * discard ends the call. finished_ records that end: afterwards write_draft and commit refuse, and
 * discard does nothing. The destructor discards, so a caller that leaves early drops its draft,
 * and for a new document the whole folder.
 */
#include "services/agent_tools/html_document/storage/drafts.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "services/agent_tools/worker_core/saved/publication.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tovalo::services::agent_tools::html_document::storage {

namespace fs = std::filesystem;
namespace saved = worker_core::saved;
namespace publication = worker_core::saved::publication;

namespace {

constexpr std::string_view kDraftsLogTarget = "tovalo::services::agent_tools::html_document::storage";
constexpr saved::SavedFileRule kDocumentPathRule{"documentPath", "an HTML file", ".html", kDraftFile};

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// symlink_status does not follow links, so a link to a regular file gives false. A missing file or
// a failed query gives false too, without throwing.
bool is_regular_file_itself(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Everything `open_saved` checks once the folder is claimed and settled.
std::expected<DocumentMetadata, std::string> saved_metadata(const saved::SavedFile& file) {
    auto text = read_metadata_file(file.folder);
    if (!text) return failure("documentPath has no metadata.json beside it, so this tool did not save it.");
    // Any JSON first, so that the older files without revisions get their own answer;
    // the strict read below refuses repeated keys.
    auto parsed = platform::json::parse(*text, platform::json::Duplicates::LastWins);
    if (!parsed) return failure(fmt::format("The document metadata is not valid JSON: {}", parsed.error().detail()));
    if (!parsed->is_object() || !parsed->contains("revisions")) {
        return failure("This document was saved before documents had revisions, so it cannot be revised. Create a "
                       "new document instead.");
    }
    auto metadata = read_metadata(*text);
    if (!metadata) return failure(fmt::format("The document metadata is not valid: {}", metadata.error().detail()));
    // Ties the metadata to the place it was found in: metadata copied from another document's
    // folder carries a different id and is refused. Later code may rely on at least one revision
    // being there.
    if (metadata->html_file != file.file_name || metadata->document_id != saved::folder_name(file.folder) ||
        metadata->revisions.empty()) {
        return failure("documentPath does not match the metadata of its folder.");
    }
    return std::move(*metadata);
}

} // namespace

// An empty saved marks a new document. commit and discard both branch on it: one fills in the
// first metadata, the other removes the whole folder.
DocumentDrafts::DocumentDrafts(fs::path folder, std::string html_file, std::optional<DocumentMetadata> saved,
                               saved::FolderInUse claim)
    : folder(std::move(folder)), html_file(std::move(html_file)), saved(std::move(saved)), claim_(std::move(claim)) {}

// The source is marked finished as its state is taken over. Otherwise its destructor would
// discard, and could delete the folder that the new object now works in.
DocumentDrafts::DocumentDrafts(DocumentDrafts&& other) noexcept
    : folder(std::move(other.folder)),
      html_file(std::move(other.html_file)),
      saved(std::move(other.saved)),
      claim_(std::move(other.claim_)),
      finished_(std::exchange(other.finished_, true)) {
    other.claim_.reset();
}

DocumentDrafts::~DocumentDrafts() {
    try {
        discard(*this);
    } catch (...) {
        // A destructor must not throw; the start-up sweep or the next
        // opening of the folder drops what is left.
    }
}

std::expected<DocumentDrafts, std::string> new_document(const fs::path& root, std::string_view session_id,
                                                        const utils::ids::Uuid& document_id, std::string_view title) {
    const std::string id = utils::ids::format_uuid(document_id);
    auto folder = saved::new_folder(root, session_id, id);
    if (!folder) return failure(std::move(folder).error());
    // The claim is taken under the document id. open_saved takes its claim under the folder's
    // name, which saved_metadata requires to be the same id, so both ways into a document compete
    // for one claim.
    auto claim = saved::FolderInUse::take(id);
    if (!claim) return failure(std::move(claim).error());
    // The file name is derived from the title once, here. A later revision keeps the name of the
    // saved file, even under a new title.
    return DocumentDrafts(std::move(*folder), saved::file_name("document", title, ".html"), std::nullopt,
                          std::move(*claim));
}

std::expected<DocumentDrafts, std::string> open_saved(const fs::path& root, std::string_view document_path) {
    auto file = saved::saved_file(root, document_path, kDocumentPathRule);
    if (!file) return failure(std::move(file).error());
    // Claimed before settling, because settling changes files in the folder and must not touch the
    // draft of a call that is still running.
    auto claim = saved::FolderInUse::take(saved::folder_name(file->folder).value_or(std::string()));
    if (!claim) return failure(std::move(claim).error());
    // The claim is dropped with these locals on every failure below.
    auto settled = publication::settle(file->folder, std::string(kDraftFile), file->file_name);
    if (!settled) {
        return failure(fmt::format("An earlier call left this document unfinished, and the host could not finish it: {}",
                                   settled.error().detail()));
    }
    // Read only after settling, so that it describes the settled folder and not the state an
    // interrupted call left behind.
    auto metadata = saved_metadata(*file);
    if (!metadata) return failure(std::move(metadata).error());
    return DocumentDrafts(std::move(file->folder), std::move(file->file_name), std::move(*metadata),
                          std::move(*claim));
}

std::expected<void, std::string> write_draft(const DocumentDrafts& drafts, std::string_view html) {
    if (drafts.finished_) return failure("This call has already saved or dropped its document.");
    std::error_code ec;
    // Succeeds when the folder already exists, so the first draft and later ones take the same
    // path.
    fs::create_directories(drafts.folder, ec);
    if (ec) return failure(fmt::format("Could not create the document folder: {}", ec.message()));
    auto written = publication::replace_file(drafts.folder / kDraftFile, html);
    if (!written) return failure(fmt::format("Could not write the draft: {}", written.error().detail()));
    return {};
}

std::expected<void, std::string> commit(DocumentDrafts& drafts, const DocumentRevision& revision,
                                        std::optional<std::string> project_directory,
                                        std::optional<DocumentExplains> explains) {
    // A refusal for want of a draft changes nothing, so the caller can still write one and commit
    // again.
    if (drafts.finished_ || !is_regular_file_itself(drafts.folder / kDraftFile)) {
        return failure("The document worker must save a draft before it can finish.");
    }
    DocumentMetadata metadata;
    if (drafts.saved) {
        // A revision keeps where the document was first made.
        metadata = *drafts.saved;
    } else {
        metadata.document_id = saved::folder_name(drafts.folder).value_or(std::string());
        metadata.html_file = drafts.html_file;
        metadata.created_at = revision.saved_at;
        metadata.project_directory = std::move(project_directory);
    }
    // Without a new value, a revision keeps what the saved metadata says it explains.
    if (explains) metadata.explains = std::move(explains);
    // The newest revision goes last: a document saved with two revisions is published with three.
    metadata.revisions.push_back(revision);

    // Checked before anything is written: text that is not UTF-8 cannot be stored.
    auto text = metadata_text(metadata);
    if (!text) return failure(fmt::format("Could not save the document: {}", text.error().detail()));
    auto published =
        publication::publish(drafts.folder, std::string(kDraftFile), drafts.html_file, metadata_json(metadata));
    // metadata is a separate copy, so on this failure drafts.saved is unchanged, finished_ is
    // still false and the claim is still held. The destructor will then discard, unless a further
    // commit succeeds first.
    if (!published) return failure(fmt::format("Could not save the document: {}", published.error().detail()));

    LOG_INFO(kDraftsLogTarget, "Saved HTML document path={}", (drafts.folder / drafts.html_file).string());
    // Updated only once publishing has succeeded. Setting finished_ keeps the destructor from
    // discarding the document just saved, and the claim goes last, when the folder is ready for
    // another call.
    drafts.saved = std::move(metadata);
    drafts.finished_ = true;
    drafts.claim_.reset();
    return {};
}

void discard(DocumentDrafts& drafts) {
    if (drafts.finished_) return;
    // Set before the clean-up, so a clean-up that fails is not tried again when the destructor
    // calls this function.
    drafts.finished_ = true;
    if (!drafts.saved) {
        // A folder that was never created is fine; one that cannot be removed
        // is removed by the next start-up sweep.
        std::error_code ec;
        // Nothing has been published for a new document, so the whole folder can go. For a saved
        // one, the branch below settles the folder instead, since it also holds the published file
        // and its metadata.
        fs::remove_all(drafts.folder, ec);
    } else if (auto settled = publication::settle(drafts.folder, std::string(kDraftFile), drafts.html_file);
               !settled) {
        LOG_WARN(kDraftsLogTarget,
                 "Could not drop an HTML document draft; the next call that opens the document drops it folder={} "
                 "error={}",
                 drafts.folder.string(), settled.error().to_string());
    }
    // Released after the clean-up; earlier, another call could claim the folder while its files
    // are still being removed.
    drafts.claim_.reset();
}

} // namespace tovalo::services::agent_tools::html_document::storage

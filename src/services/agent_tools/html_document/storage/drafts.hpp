// The folder of one HTML document while a document job writes it: drafts are
// saved as "draft.html", a finished revision is published under the document's
// fixed file name together with its "metadata.json" (crash-safe: see
// worker_core/saved/publication.hpp), and a job that ends without publishing
// leaves nothing behind. A job holds the folder's in-use claim from creation
// until commit or discard, so no second job and no start-up sweep touches it.
//
// Blocking calls, on the caller's thread. Errors are the plain texts the
// worker tools hand to the agent.
#pragma once

#include "services/agent_tools/html_document/storage/metadata.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"
#include "utils/ids/uuid.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::html_document::storage {

inline constexpr std::string_view kDraftFile = "draft.html";

class DocumentDrafts {
public:
    DocumentDrafts(DocumentDrafts&& other) noexcept;
    DocumentDrafts& operator=(DocumentDrafts&&) = delete;
    DocumentDrafts(const DocumentDrafts&) = delete;
    DocumentDrafts& operator=(const DocumentDrafts&) = delete;
    // Discards what is still open.
    ~DocumentDrafts();

    std::filesystem::path folder;
    // The published file's name, fixed for the life of the document.
    std::string html_file;
    // The metadata of the last published revision; none for a new document
    // until its first commit.
    std::optional<DocumentMetadata> saved;

    // Committed or discarded: no more drafts.
    bool finished() const { return finished_; }

private:
    DocumentDrafts(std::filesystem::path folder, std::string html_file, std::optional<DocumentMetadata> saved,
                   worker_core::saved::FolderInUse claim);

    std::optional<worker_core::saved::FolderInUse> claim_;
    bool finished_ = false;

    friend std::expected<DocumentDrafts, std::string> new_document(const std::filesystem::path&, std::string_view,
                                                                   const utils::ids::Uuid&, std::string_view);
    friend std::expected<DocumentDrafts, std::string> open_saved(const std::filesystem::path&, std::string_view);
    friend std::expected<void, std::string> write_draft(const DocumentDrafts&, std::string_view);
    friend std::expected<void, std::string> commit(DocumentDrafts&, const DocumentRevision&,
                                                   std::optional<std::string>, std::optional<DocumentExplains>);
    friend void discard(DocumentDrafts&);
};

// A new document in root / session id / document id; nothing is created
// until the first draft.
std::expected<DocumentDrafts, std::string> new_document(const std::filesystem::path& root,
                                                        std::string_view session_id,
                                                        const utils::ids::Uuid& document_id, std::string_view title);
// A new revision of the document whose published file is `document_path` (the
// "documentPath" an agent handed back). Settles a publication that an earlier
// call left unfinished first.
std::expected<DocumentDrafts, std::string> open_saved(const std::filesystem::path& root,
                                                      std::string_view document_path);
// Replaces "draft.html" whole, creating the folder on the first save.
std::expected<void, std::string> write_draft(const DocumentDrafts& drafts, std::string_view html);
// Publishes the draft as `revision` (appended to the saved revisions). A new
// document records `project_directory`; a revision keeps the saved one.
// `explains` replaces what the document explains; none keeps it. On success the
// drafts are finished and the claim released; on failure both stay, so the
// caller may try again or discard.
std::expected<void, std::string> commit(DocumentDrafts& drafts, const DocumentRevision& revision,
                                        std::optional<std::string> project_directory,
                                        std::optional<DocumentExplains> explains);
// Drops what was not published (a new document's whole folder, a revision's
// draft) and releases the claim; nothing once finished. Never fails.
void discard(DocumentDrafts& drafts);

} // namespace tovalo::services::agent_tools::html_document::storage

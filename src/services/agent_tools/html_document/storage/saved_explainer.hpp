// What a saved HTML document explains, and one published explainer document as
// the explainers list it.
#pragma once

#include <cstdint>
#include <string>

namespace tovalo::services::agent_tools::html_document::storage {

// The uncommitted changes of a project that a document explains ("kind"
// "changes", the only kind): saved with the document's metadata.
struct DocumentExplains {
    std::string project_directory;
    std::string changes_key;

    bool operator==(const DocumentExplains&) const = default;
};

struct SavedExplainer {
    // "documentId" of the folder's metadata.
    std::string document_id;
    // The name of the session folder holding the document; empty when it is
    // not valid text.
    std::string session_id;
    // The published HTML file: the document folder joined with its file name.
    std::string path;
    // The title of the last revision.
    std::string title;
    DocumentExplains explains;
    // "savedAt" of the last revision in milliseconds since the Unix epoch; 0
    // when it does not read.
    std::int64_t saved_at_ms = 0;

    bool operator==(const SavedExplainer&) const = default;
};

} // namespace tovalo::services::agent_tools::html_document::storage

// Stands in for the document storage's sweep until that storage is built:
// starts nothing.
#pragma once

#include "services/agent_tools/html_document/sweep.hpp"

namespace tovalo::services::agent_tools::html_document {

class PlaceholderUnpublishedDocumentSweep final : public UnpublishedDocumentSweep {
public:
    void spawn_unpublished_document_sweep(std::shared_ptr<platform::shell::AppHandle> app) override;
};

} // namespace tovalo::services::agent_tools::html_document

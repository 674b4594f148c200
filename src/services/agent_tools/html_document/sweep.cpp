#include "services/agent_tools/html_document/sweep.hpp"

#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/html_document/sweep_placeholder.hpp"

namespace tovalo::services::agent_tools::html_document {

UnpublishedDocumentSweep::~UnpublishedDocumentSweep() = default;

void spawn_unpublished_document_sweep(std::shared_ptr<platform::shell::AppHandle> app) {
    if (auto sweep = app->try_state<UnpublishedDocumentSweep>()) {
        sweep->spawn_unpublished_document_sweep(std::move(app));
        return;
    }
    PlaceholderUnpublishedDocumentSweep placeholder;
    placeholder.spawn_unpublished_document_sweep(std::move(app));
}

} // namespace tovalo::services::agent_tools::html_document

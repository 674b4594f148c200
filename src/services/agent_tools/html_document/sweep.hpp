// The start-up sweep of document folders that never got a published revision.
//
// The document storage is found in the application handle's shared state;
// until it is registered there, a placeholder starts nothing and logs at debug
// level.
#pragma once

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::agent_tools::html_document {

class UnpublishedDocumentSweep {
public:
    virtual ~UnpublishedDocumentSweep();

    // Starts the sweep in the background and returns at once.
    virtual void spawn_unpublished_document_sweep(std::shared_ptr<platform::shell::AppHandle> app) = 0;
};

// Through the registered sweep, else the placeholder.
void spawn_unpublished_document_sweep(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::services::agent_tools::html_document

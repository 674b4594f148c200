// The start-up sweep of document folders that never got a published revision
// (drafts of jobs that died with the program). The critical start-up phase
// starts it and never waits for it.
#pragma once

#include <memory>

namespace tovalo::platform::async {
class Runtime;
}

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

// Sweeps the documents root of the application on a blocking thread of the
// runtime (the global one when none is given).
class DocumentFolderSweep final : public UnpublishedDocumentSweep {
public:
    explicit DocumentFolderSweep(platform::async::Runtime* runtime = nullptr) : runtime_(runtime) {}
    void spawn_unpublished_document_sweep(std::shared_ptr<platform::shell::AppHandle> app) override;

private:
    platform::async::Runtime* runtime_;
};

// Through the sweep registered in the handle's shared state (tests script
// theirs), else a DocumentFolderSweep on the global runtime.
void spawn_unpublished_document_sweep(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::services::agent_tools::html_document

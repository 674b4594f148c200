/*
 * Runs the removal of unpublished document folders on the blocking pool and reports the outcome
 * only through the log. The documents root is looked up on the calling thread; the directory walk
 * happens in the posted task.
 */
#include "services/agent_tools/html_document/sweep.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/html_document/storage/folders.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"

#include <boost/asio/post.hpp>

#include <exception>

namespace tovalo::services::agent_tools::html_document {

namespace {
constexpr std::string_view kSweepServiceLogTarget = "tovalo::services::agent_tools::html_document";
}

UnpublishedDocumentSweep::~UnpublishedDocumentSweep() = default;

void DocumentFolderSweep::spawn_unpublished_document_sweep(std::shared_ptr<platform::shell::AppHandle> app) {
    auto root = worker_core::saved::documents_root(*app);
    if (!root) {
        LOG_WARN(kSweepServiceLogTarget, "Could not find the folder of the HTML documents error={}", root.error());
        return;
    }
    auto& runtime = platform::async::Runtime::or_global(runtime_);
    // The task owns its copy of the root and does not capture `this`, because the sweep object may
    // be a local that is gone before the task runs. Exceptions are caught inside, since nothing on
    // the pool's thread would handle them.
    boost::asio::post(runtime.blocking_pool(), [root = std::move(*root)] {
        try {
            const std::size_t removed = storage::remove_unpublished_documents(root);
            if (removed > 0) {
                LOG_INFO(kSweepServiceLogTarget, "Removed unpublished HTML document folders removed={}", removed);
            }
        } catch (const std::exception& e) {
            LOG_WARN(kSweepServiceLogTarget, "The unpublished HTML document sweep failed: {}", e.what());
        } catch (...) {
            LOG_WARN(kSweepServiceLogTarget, "The unpublished HTML document sweep failed");
        }
    });
}

// A registered sweep takes the call alone; the fallback object only has to live until its task is
// posted.
void spawn_unpublished_document_sweep(std::shared_ptr<platform::shell::AppHandle> app) {
    if (auto sweep = app->try_state<UnpublishedDocumentSweep>()) {
        sweep->spawn_unpublished_document_sweep(std::move(app));
        return;
    }
    DocumentFolderSweep sweep;
    sweep.spawn_unpublished_document_sweep(std::move(app));
}

} // namespace tovalo::services::agent_tools::html_document

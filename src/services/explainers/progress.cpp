#include "services/explainers/progress.hpp"

#include "services/explainers/listing.hpp"
#include "services/explainers/registry.hpp"

namespace tovalo::services::explainers {

void ExplainerProgress::publish(chat::contracts::ChatHtmlDocumentProgress progress) const {
    auto session_ids = registry::publish(key, run_id, std::move(progress), static_cast<std::uint64_t>(now()));
    if (session_ids) notify(app, *session_ids);
}

} // namespace tovalo::services::explainers

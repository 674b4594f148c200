// Which explainers a session has, and the announcement of every change: the
// registry's jobs and the saved explainer documents of one project become the
// wire records, each marked stale against the project's current changes key.
// These are the plain steps; the asynchronous listing is in services.hpp.
#pragma once

#include "services/agent_tools/html_document/storage/saved_explainer.hpp"
#include "services/explainers/registry.hpp"
#include "services/explainers/subject_key.hpp"
#include "services/explainers/wire.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::explainers {

using agent_tools::html_document::storage::SavedExplainer;

// Jobs first hide the saved explainer of their subject; the rest is sorted by
// "updatedAt", latest first, then by id.
std::vector<wire::Explainer> merge(std::vector<registry::JobView> views, std::vector<SavedExplainer> saved,
                                   const std::optional<std::string>& current_key);
// Per subject, the latest save; the first read wins a tie.
std::map<SubjectKey, SavedExplainer> newest_saved(std::vector<SavedExplainer> saved);
// Reads the saved documents on the calling thread.
std::optional<SavedExplainer> saved_explainer(const std::shared_ptr<platform::shell::AppHandle>& app,
                                              const SubjectKey& key);
wire::Explainer job_explainer(registry::JobView view, const std::optional<std::string>& current_key);
wire::Explainer saved_explainer_wire(SavedExplainer saved, const std::optional<std::string>& current_key);
wire::ExplainerSubject wire_subject(std::string project_directory, std::string changes_key,
                                    const std::optional<std::string>& current_key);
// Never stale: a start result carries no current key.
wire::ExplainerStartResult start_result(std::uint64_t revision, registry::JobView view);

// Advances the revision and sends "chat:explainers-updated" to each session;
// a failed send is logged. Returns this update's revision.
std::uint64_t notify(const std::shared_ptr<platform::shell::AppHandle>& app,
                     const std::vector<std::string>& session_ids);

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t now();

} // namespace tovalo::services::explainers

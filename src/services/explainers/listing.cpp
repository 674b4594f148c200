#include "services/explainers/listing.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/html_document/saved_explainers.hpp"

#include <algorithm>
#include <chrono>

namespace tovalo::services::explainers {

namespace {

constexpr std::string_view kLogTarget = "app::services::explainers";

std::int64_t as_i64(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

} // namespace

std::vector<wire::Explainer> merge(std::vector<registry::JobView> views, std::vector<SavedExplainer> saved,
                                   const std::optional<std::string>& current_key) {
    auto newest = newest_saved(std::move(saved));
    for (const auto& view : views) newest.erase(SubjectKey{view.key});
    std::vector<wire::Explainer> out;
    out.reserve(views.size() + newest.size());
    for (auto& view : views) out.push_back(job_explainer(std::move(view), current_key));
    for (auto& [key, entry] : newest) out.push_back(saved_explainer_wire(std::move(entry), current_key));
    std::stable_sort(out.begin(), out.end(), [](const wire::Explainer& a, const wire::Explainer& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.id < b.id;
    });
    return out;
}

std::map<SubjectKey, SavedExplainer> newest_saved(std::vector<SavedExplainer> saved) {
    std::map<SubjectKey, SavedExplainer> out;
    for (auto& entry : saved) {
        SubjectKey key{entry.explains.project_directory};
        auto it = out.find(key);
        if (it == out.end()) {
            out.emplace(std::move(key), std::move(entry));
        } else if (it->second.saved_at_ms < entry.saved_at_ms) {
            it->second = std::move(entry);
        }
    }
    return out;
}

std::optional<SavedExplainer> saved_explainer(const std::shared_ptr<platform::shell::AppHandle>& app,
                                              const SubjectKey& key) {
    auto newest = newest_saved(agent_tools::html_document::saved_explainers(app));
    auto it = newest.find(key);
    if (it == newest.end()) return std::nullopt;
    return std::move(it->second);
}

wire::ExplainerSubject wire_subject(std::string project_directory, std::string changes_key,
                                    const std::optional<std::string>& current_key) {
    const bool stale = current_key.has_value() && *current_key != changes_key;
    return wire::ExplainerSubject{std::move(project_directory), std::move(changes_key), stale};
}

wire::Explainer job_explainer(registry::JobView view, const std::optional<std::string>& current_key) {
    wire::Explainer out;
    out.id = std::move(view.id);
    out.subject = wire_subject(std::move(view.key), std::move(view.changes_key), current_key);
    out.state = view.running ? wire::ExplainerState::Running : wire::ExplainerState::Failed;
    out.title = std::move(view.title);
    out.document_path = view.progress_path ? std::move(view.progress_path) : std::move(view.document_path);
    out.html_document = std::move(view.document);
    out.error = std::move(view.error);
    out.started_at = as_i64(view.started_at);
    out.updated_at = as_i64(view.updated_at);
    return out;
}

wire::Explainer saved_explainer_wire(SavedExplainer saved, const std::optional<std::string>& current_key) {
    wire::Explainer out;
    out.id = std::move(saved.document_id);
    out.subject =
        wire_subject(std::move(saved.explains.project_directory), std::move(saved.explains.changes_key), current_key);
    out.state = wire::ExplainerState::Ready;
    out.title = std::move(saved.title);
    out.document_path = std::move(saved.path);
    out.updated_at = saved.saved_at_ms;
    return out;
}

wire::ExplainerStartResult start_result(std::uint64_t revision, registry::JobView view) {
    return wire::ExplainerStartResult{registry::epoch(), revision, job_explainer(std::move(view), std::nullopt)};
}

std::uint64_t notify(const std::shared_ptr<platform::shell::AppHandle>& app,
                     const std::vector<std::string>& session_ids) {
    const std::uint64_t revision = registry::advance_revision();
    for (const auto& session_id : session_ids) {
        const nlohmann::json event{
            {"type", "chat:explainers-updated"},
            {"payload", wire::to_json_value(wire::ExplainersUpdated{session_id, registry::epoch(), revision})},
            {"relayOrigin", "local"},
        };
        if (auto emitted = app->emit("device-link-event", event); !emitted) {
            LOG_WARN(kLogTarget, "Could not send the explainer update of session '{}': {}", session_id,
                     emitted.error().to_string());
        }
    }
    return revision;
}

std::int64_t now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

} // namespace tovalo::services::explainers

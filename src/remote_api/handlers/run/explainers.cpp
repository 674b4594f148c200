// Explainers of a project's uncommitted changes from a phone: the desktop's
// own explainer services, answered as JSON values with sorted keys.
#include "agents/dispatch/session.hpp"
#include "commands/filesystem/git/git_ops/pool.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/git_diff.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "platform/json/json.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/run/params.hpp"
#include "remote_api/params.hpp"
#include "services/explainers/services.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tovalo::remote_api::handlers::run {

namespace {

using platform::json::Json;
using platform::json::read_string;
namespace explainers = services::explainers;

struct ExplainerStartRpcParams {
    static constexpr std::string_view kRecordName = "ExplainerStartRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr auto kFields = kExplainerStartParams;
    std::string app_session_id;
    explainers::wire::ExplainerSubjectRequest subject;
    Result<void> read_field(std::size_t index, const Json& value) {
        if (index == 0) {
            app_session_id = TRY(read_string(value));
        } else {
            subject = TRY(explainers::wire::read_subject_request(value));
        }
        return {};
    }
};

struct ExplainerCancelRpcParams {
    static constexpr std::string_view kRecordName = "ExplainerCancelRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr auto kFields = kExplainerCancelParams;
    std::string app_session_id;
    std::string explainer_id;
    Result<void> read_field(std::size_t index, const Json& value) {
        (index == 0 ? app_session_id : explainer_id) = TRY(read_string(value));
        return {};
    }
};

struct ExplainerListRpcParams {
    static constexpr std::string_view kRecordName = "ExplainerListRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr auto kFields = kExplainerListParams;
    std::string app_session_id;
    Result<void> read_field(std::size_t, const Json& value) {
        app_session_id = TRY(read_string(value));
        return {};
    }
};

using PatchConfinement = commands::filesystem::git::git_ops::patch::PatchConfinement;

// Each patch is confined anew when the brief asks for it, after the call
// that started it: by exclusions of its own, made then.
platform::async::Task<std::optional<PatchConfinement>> phone_patch(AppPtr app, std::string project, std::string path) {
    auto exclusions = files::call_exclusions(app);
    auto confined = co_await files::remote_patch_confinement(std::move(app), std::move(exclusions), std::move(project),
                                                             std::move(path));
    if (!confined) co_return std::nullopt;
    co_return std::move(*confined);
}

// How a phone's explainer work reads `project`'s repository: admitted as
// every Git run of a phone is, on the repository pinned here, over the
// changes its summary shows; each patch confines it again and is left out of
// the brief when that no longer holds.
platform::async::Task<std::expected<explainers::RemoteGitView, RpcError>> phone_git_view(
    AppPtr app, std::shared_ptr<const files::CallExclusions> exclusions, std::string project) {
    auto repository = co_await files::remote_detail_repository(std::move(exclusions), project);
    if (!repository) co_return std::unexpected(std::move(repository).error());
    co_return explainers::RemoteGitView{std::move(*repository),
                                        [app = std::move(app), project = std::move(project)](std::string path) {
                                            return phone_patch(app, project, std::move(path));
                                        }};
}

// The admission runs git on the project's repository, in its lane; a phone's
// scope is no key, so it joins none.
platform::async::Task<commands::filesystem::git::git_ops::PoolOutcome<std::expected<explainers::RemoteGitView, RpcError>>>
explainer_admission(AppPtr app, std::string project, std::shared_ptr<platform::async::HeldForWork> held) {
    auto key = commands::filesystem::git::git_ops::lone_key(project);
    auto exclusions = files::call_exclusions(app);
    return commands::filesystem::git::git_ops::run_job(
        std::move(key), phone_git_view(std::move(app), std::move(exclusions), std::move(project)), std::move(held));
}

platform::async::Task<std::optional<explainers::RemoteGitView>> phone_listing_view(
    AppPtr app, std::shared_ptr<const files::CallExclusions> exclusions, std::string project) {
    auto view = co_await phone_git_view(std::move(app), std::move(exclusions), std::move(project));
    if (!view) co_return std::nullopt;
    co_return std::move(*view);
}

// A phone's listing: its staleness key read through phone_git_view, none
// where that refuses; every project it lists judged by the call's one set
// of exclusions.
explainers::PhoneListing phone_listing(const AppPtr& app) {
    return {[app, exclusions = files::call_exclusions(app)](std::string project) {
        return phone_listing_view(app, exclusions, std::move(project));
    }};
}

template <class T>
DispatchResult answer(Result<T> result) {
    if (!result) return std::unexpected(RpcError::from_app_error(std::move(result).error()));
    return explainers::wire::to_json_value(*result);
}

} // namespace

platform::async::Task<DispatchResult> handle_explainer_start(AppPtr app, nlohmann::json params,
                                                             std::shared_ptr<platform::async::HeldForWork> held) {
    auto request = params::decode_rpc_params<ExplainerStartRpcParams>(std::move(params), "run.explainerStart");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto session_id = params::required_non_blank(std::move(request->app_session_id), "appSessionId");
    if (!session_id) co_return std::unexpected(std::move(session_id).error());
    // The brief holds the project's patches and goes to a model: only a
    // repository a phone's own Git views may show, read as they read it; its
    // staleness key too.
    auto session = co_await agents::dispatch::session(app, *session_id);
    if (!session) co_return std::unexpected(RpcError::from_app_error(std::move(session).error()));
    auto admitted = co_await explainer_admission(app, session->project_directory, std::move(held));
    if (!admitted) co_return std::unexpected(files::internal_failure(std::move(admitted).error()));
    auto view = std::move(*admitted);
    if (!view) co_return std::unexpected(std::move(view).error());
    co_return answer(
        co_await explainers::start(std::move(app), std::move(*session_id), request->subject, std::move(*view)));
}

platform::async::Task<DispatchResult> handle_explainer_cancel(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<ExplainerCancelRpcParams>(std::move(params), "run.explainerCancel");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto session_id = params::required_non_blank(std::move(request->app_session_id), "appSessionId");
    if (!session_id) co_return std::unexpected(std::move(session_id).error());
    auto explainer_id = params::required_non_blank(std::move(request->explainer_id), "explainerId");
    if (!explainer_id) co_return std::unexpected(std::move(explainer_id).error());
    auto phone = phone_listing(app);
    co_return answer(co_await explainers::cancel(std::move(app), std::move(*session_id), std::move(*explainer_id),
                                                 std::move(phone)));
}

platform::async::Task<DispatchResult> handle_explainer_list(AppPtr app, nlohmann::json params) {
    auto request = params::decode_rpc_params<ExplainerListRpcParams>(std::move(params), "run.explainerList");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto session_id = params::required_non_blank(std::move(request->app_session_id), "appSessionId");
    if (!session_id) co_return std::unexpected(std::move(session_id).error());
    auto phone = phone_listing(app);
    co_return answer(co_await explainers::list(std::move(app), std::move(*session_id), std::move(phone)));
}

} // namespace tovalo::remote_api::handlers::run

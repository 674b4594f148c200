// The timeline loads of a session and of its threads, and the reconciliation
// of several such timelines in one answer. The chat load services do the
// reading; these check the params in their fixed order and keep each answer
// within what a phone is sent at once.
#include "chat/entrypoints/handlers/timeline/timeline.hpp"
#include "chat/entrypoints/threads/threads.hpp"
#include "chat/outbox/service/commands/outbox.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/git_diff.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/run/params.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace tovalo::remote_api::handlers::run {

namespace {

namespace page = chat::presentation::models::timeline_blocks::page;
namespace timeline = chat::entrypoints::handlers::timeline;
namespace threads = chat::entrypoints::threads;
using params::decode_rpc_params;
using params::required_non_blank;

// Counts what the JSON writer writes and keeps nothing: an answer's size is
// known without a second copy of a text of up to 8 MiB.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    void write_character(char) override { ++count; }
    void write_characters(const char*, std::size_t length) override { count += length; }
    std::size_t count = 0;
};

VoidResult validate_chat_anchor(const std::optional<ChatLoadAnchor>& anchor) {
    if (!anchor) return {};
    if (auto problem = anchor->shape_error()) return std::unexpected(RpcError::invalid_params(std::string(*problem)));
    return {};
}

std::expected<std::string, RpcError> validate_chat_before_cursor(std::string cursor) {
    const auto trimmed = utils::text::trim(cursor);
    if (trimmed.empty()) return std::unexpected(RpcError::invalid_params("beforeCursor must be a non-blank opaque cursor"));
    return std::string(trimmed);
}

template <class Record>
DispatchResult serialize_chat_response(Result<Record> loaded) {
    if (!loaded) return std::unexpected(RpcError::from_app_error(std::move(loaded).error()));
    nlohmann::json value = page::into_value(std::move(*loaded));
    if (auto sized = validate_chat_response_size(value); !sized) return std::unexpected(std::move(sized).error());
    return value;
}

// What every timeline load checks before the service is asked, in this order.
struct CheckedTimelineRequest {
    std::string session_id;
    std::string thread_id;
    std::uint32_t page_size = 0;
};

platform::async::Task<std::expected<CheckedTimelineRequest, RpcError>> check_timeline_request(
    AppPtr app, std::string session_id, std::optional<std::string> thread_id, std::string project_directory,
    std::uint32_t page_size) {
    auto session = required_non_blank(std::move(session_id), "appSessionId");
    if (!session) co_return std::unexpected(std::move(session).error());
    CheckedTimelineRequest checked{std::move(*session), {}, 0};
    if (thread_id) {
        auto thread = required_non_blank(std::move(*thread_id), "threadId");
        if (!thread) co_return std::unexpected(std::move(thread).error());
        checked.thread_id = std::move(*thread);
    }
    auto belongs = co_await validate_session_project_directory(app, checked.session_id, std::move(project_directory));
    if (!belongs) co_return std::unexpected(std::move(belongs).error());
    auto size = validate_chat_timeline_page_size(page_size);
    if (!size) co_return std::unexpected(std::move(size).error());
    checked.page_size = *size;
    co_return checked;
}

struct CheckedCursor {
    std::string before_cursor;
    std::string expected_boundary_token;
};

std::expected<CheckedCursor, RpcError> check_cursor(std::string before_cursor, std::string expected_boundary_token) {
    auto cursor = validate_chat_before_cursor(std::move(before_cursor));
    if (!cursor) return std::unexpected(std::move(cursor).error());
    auto token = required_non_blank(std::move(expected_boundary_token), "expectedBoundaryToken");
    if (!token) return std::unexpected(std::move(token).error());
    return CheckedCursor{std::move(*cursor), std::move(*token)};
}

// ---- reconciliation ----

struct ReconcileTarget {
    std::string session_id;
    std::optional<std::string> thread_id;

    bool operator==(const ReconcileTarget&) const = default;
};

std::expected<std::vector<ReconcileTarget>, RpcError> parse_chat_reconcile_sessions(
    std::vector<ChatReconcileSessionRpcParams> sessions) {
    if (sessions.empty()) return std::unexpected(RpcError::invalid_params("At least one session is required"));
    if (sessions.size() > kMaxReconcileTargets) {
        return std::unexpected(
            RpcError::invalid_params(fmt::format("sessions must contain at most {} targets", kMaxReconcileTargets)));
    }
    std::vector<ReconcileTarget> targets;
    targets.reserve(sessions.size());
    for (auto& entry : sessions) {
        auto session = required_non_blank(std::move(entry.app_session_id), "sessions[].appSessionId");
        if (!session) return std::unexpected(std::move(session).error());
        ReconcileTarget target{std::move(*session), std::nullopt};
        if (entry.thread_id) {
            auto thread = required_non_blank(std::move(*entry.thread_id), "sessions[].threadId");
            if (!thread) return std::unexpected(std::move(thread).error());
            target.thread_id = std::move(*thread);
        }
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(std::move(target));
    }
    return targets;
}

// A phone's load reads its rows' deleted texts as the phone's patches would.
chat::presentation::timeline::patches::patch_blocks::DeletedTextAdmission deleted_texts(
    const AppPtr& app, std::shared_ptr<platform::async::HeldForWork> held) {
    return files::remote_deleted_text_admission(app, files::call_exclusions(app), std::move(held));
}

platform::async::Task<DispatchResult> load_chat_reconcile_session(AppPtr app, ReconcileTarget target,
                                                                  std::uint32_t page_size,
                                                                  std::shared_ptr<const files::CallExclusions> exclusions,
                                                                  std::shared_ptr<platform::async::HeldForWork> held) {
    // A fresh window, as a client that reconnects starts over from the newest page.
    Result<page::ChatLoadResult> loaded = Err(AppError::internal_error("not loaded"));
    if (target.thread_id) {
        loaded = co_await threads::chat_load_thread_command(app, target.session_id, *target.thread_id, page_size, true,
                                                            std::nullopt,
                                                            files::remote_deleted_text_admission(app, exclusions, held));
    } else {
        loaded = co_await timeline::load(app, target.session_id, page_size, true, std::nullopt,
                                         files::remote_deleted_text_admission(app, exclusions, held));
    }
    if (!loaded) co_return std::unexpected(RpcError::from_app_error(std::move(loaded).error()));
    auto outbox = co_await chat::outbox::service::commands::load_outbox(app, target.session_id);
    if (!outbox) co_return std::unexpected(RpcError::from_app_error(std::move(outbox).error()));
    if (outbox->entries.size() > kMaxReconcileOutboxEntries) {
        co_return std::unexpected(RpcError::invalid_params(
            fmt::format("Session {} has {} outbox entries; reconciliation supports at most {} per session",
                        target.session_id, outbox->entries.size(), kMaxReconcileOutboxEntries)));
    }

    nlohmann::json window = page::into_value(std::move(*loaded));
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& entry : outbox->entries) entries.push_back(chat::outbox::model::records::to_json_value(entry));
    nlohmann::json answer = nlohmann::json::object();
    answer["appSessionId"] = std::move(target.session_id);
    answer["threadId"] = target.thread_id ? nlohmann::json(std::move(*target.thread_id)) : nlohmann::json(nullptr);
    answer["boundaryToken"] = std::move(window["boundaryToken"]);
    answer["nativeSessionId"] = std::move(window["nativeSessionId"]);
    answer["loadState"] = std::move(window["loadState"]);
    answer["storageFormat"] = std::move(window["storageFormat"]);
    answer["orderedBlocks"] = std::move(window["timeline"]);
    answer["liveOverlay"] = std::move(window["liveOverlay"]);
    answer["loadedEntries"] = std::move(window["loadedEntries"]);
    answer["hasOlderMessages"] = std::move(window["hasOlderEntries"]);
    answer["oldestCursor"] = std::move(window["oldestCursor"]);
    answer["runtime"] = std::move(window["runtime"]);
    answer["outboxEntries"] = std::move(entries);
    answer["activeRun"] = std::move(window["activeRun"]);
    co_return answer;
}

} // namespace

std::size_t compact_json_size(const nlohmann::json& value) {
    auto counter = std::make_shared<CountingOutput>();
    // The same writer and the same handling of invalid UTF-8 as the response's text.
    nlohmann::detail::serializer<nlohmann::json> writer(counter, ' ', nlohmann::json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return counter->count;
}

VoidResult validate_chat_response_size(const nlohmann::json& value) {
    if (compact_json_size(value) > kMaxChatResponseBytes) return std::unexpected(RpcError::timeline_snapshot_too_large());
    return {};
}

platform::async::Task<DispatchResult> handle_chat_load(AppPtr app, nlohmann::json params,
                                                       std::shared_ptr<platform::async::HeldForWork> held) {
    auto request = decode_rpc_params<ChatLoadRpcParams>(std::move(params), "run.chatLoad");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto checked = co_await check_timeline_request(app, std::move(request->app_session_id), std::nullopt,
                                                   std::move(request->project_directory), request->page_size);
    if (!checked) co_return std::unexpected(std::move(checked).error());
    if (auto anchored = validate_chat_anchor(request->anchor); !anchored) co_return std::unexpected(anchored.error());
    co_return serialize_chat_response(co_await timeline::load(app, std::move(checked->session_id), checked->page_size,
                                                              false, std::move(request->anchor),
                                                              deleted_texts(app, held)));
}

platform::async::Task<DispatchResult> handle_chat_load_page_before(AppPtr app, nlohmann::json params,
                                                                   std::shared_ptr<platform::async::HeldForWork> held) {
    auto request = decode_rpc_params<ChatLoadPageBeforeRpcParams>(std::move(params), "run.chatLoadPageBefore");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto checked = co_await check_timeline_request(app, std::move(request->app_session_id), std::nullopt,
                                                   std::move(request->project_directory), request->page_size);
    if (!checked) co_return std::unexpected(std::move(checked).error());
    auto cursor = check_cursor(std::move(request->before_cursor), std::move(request->expected_boundary_token));
    if (!cursor) co_return std::unexpected(std::move(cursor).error());
    co_return serialize_chat_response(co_await timeline::load_page_before(
        app, std::move(checked->session_id), checked->page_size, std::move(cursor->before_cursor),
        std::move(cursor->expected_boundary_token), deleted_texts(app, held)));
}

platform::async::Task<DispatchResult> handle_chat_load_thread(AppPtr app, nlohmann::json params,
                                                              std::shared_ptr<platform::async::HeldForWork> held) {
    auto request = decode_rpc_params<ChatThreadLoadRpcParams>(std::move(params), "run.chatLoadThread");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto checked = co_await check_timeline_request(app, std::move(request->app_session_id), std::move(request->thread_id),
                                                   std::move(request->project_directory), request->page_size);
    if (!checked) co_return std::unexpected(std::move(checked).error());
    if (auto anchored = validate_chat_anchor(request->anchor); !anchored) co_return std::unexpected(anchored.error());
    co_return serialize_chat_response(co_await threads::chat_load_thread_command(
        app, std::move(checked->session_id), std::move(checked->thread_id), checked->page_size, false,
        std::move(request->anchor), deleted_texts(app, held)));
}

platform::async::Task<DispatchResult> handle_chat_load_thread_page_before(
    AppPtr app, nlohmann::json params, std::shared_ptr<platform::async::HeldForWork> held) {
    auto request =
        decode_rpc_params<ChatThreadLoadPageBeforeRpcParams>(std::move(params), "run.chatLoadThreadPageBefore");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto checked = co_await check_timeline_request(app, std::move(request->app_session_id), std::move(request->thread_id),
                                                   std::move(request->project_directory), request->page_size);
    if (!checked) co_return std::unexpected(std::move(checked).error());
    auto cursor = check_cursor(std::move(request->before_cursor), std::move(request->expected_boundary_token));
    if (!cursor) co_return std::unexpected(std::move(cursor).error());
    co_return serialize_chat_response(co_await threads::chat_load_thread_page_before_command(
        app, std::move(checked->session_id), std::move(checked->thread_id), checked->page_size,
        std::move(cursor->before_cursor), std::move(cursor->expected_boundary_token), deleted_texts(app, held)));
}

platform::async::Task<DispatchResult> handle_chat_reconcile_sessions(
    AppPtr app, nlohmann::json params, std::shared_ptr<platform::async::HeldForWork> held) {
    auto request = decode_rpc_params<ChatReconcileSessionsRpcParams>(std::move(params), "run.chatReconcileSessions");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto directory = required_non_blank(std::move(request->project_directory), "projectDirectory");
    if (!directory) co_return std::unexpected(std::move(directory).error());
    auto page_size = validate_chat_timeline_page_size(request->page_size);
    if (!page_size) co_return std::unexpected(std::move(page_size).error());
    auto targets = parse_chat_reconcile_sessions(std::move(request->sessions));
    if (!targets) co_return std::unexpected(std::move(targets).error());
    for (const auto& target : *targets) {
        auto belongs = co_await validate_session_project_directory(app, target.session_id, *directory);
        if (!belongs) co_return std::unexpected(std::move(belongs).error());
    }

    // All or nothing: the first target that fails, or that takes the batch
    // past the bound, ends the request before any later target is loaded.
    nlohmann::json answers = nlohmann::json::array();
    answers.get_ref<nlohmann::json::array_t&>().reserve(targets->size());
    std::size_t total = 0;
    // Every target's deleted texts are judged by the call's one set of exclusions.
    const auto exclusions = files::call_exclusions(app);
    for (auto& target : *targets) {
        auto answer = co_await load_chat_reconcile_session(app, std::move(target), *page_size, exclusions, held);
        if (!answer) co_return std::unexpected(std::move(answer).error());
        const std::size_t size = compact_json_size(*answer);
        total = size > std::numeric_limits<std::size_t>::max() - total ? std::numeric_limits<std::size_t>::max()
                                                                        : total + size;
        if (total > kMaxChatResponseBytes) co_return std::unexpected(RpcError::timeline_snapshot_too_large());
        answers.push_back(std::move(*answer));
    }
    nlohmann::json result = {
        {"projectDirectory", std::move(*directory)}, {"desktopState", "stable"}, {"sessions", std::move(answers)}};
    if (auto sized = validate_chat_response_size(result); !sized) co_return std::unexpected(std::move(sized).error());
    co_return result;
}

} // namespace tovalo::remote_api::handlers::run

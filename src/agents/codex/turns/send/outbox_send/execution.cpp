/*
 * Carries one outbox send through a Codex turn: prepare, run, clean up, finish. Preparation checks
 * the choices, claims the thread, builds the request and gathers all of it in one prepared value,
 * which the later stages read. Clean-up lets go of the thread on the app-server and retires that
 * server when this fails. Finishing then settles the chat operation and turns the turn's outcome
 * into the send's answer. The order matters, since clean-up still needs the outcome that finishing
 * consumes.
 */
#include "agents/codex/turns/send/outbox_send/execution.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/registry/isolated_clients.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"
#include "agents/codex/runs/app_server_runs.hpp"
#include "agents/codex/turns/send/finish/outcomes.hpp"
#include "agents/codex/turns/send/input_items.hpp"
#include "agents/codex/turns/send/preparation.hpp"
#include "agents/codex/turns/service_tier.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/send/input.hpp"
#include "chat/send/live/live_events/start.hpp"
#include "chat/sessions/titles/lifecycle.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::codex::turns::send::outbox_send::execution {

using platform::async::Task;
using chat::send::ChatSendError;
using chat::send::ChatSendOutcome;
using lifecycle::runner::TurnExecution;
using lifecycle::runner::TurnExecutionError;
using app_server::types::terminal_failures::CodexAppServerTurnFailure;
using app_server::types::terminal_failures::CodexAppServerTurnFailureKind;

namespace {

using PreparedOutcome = std::expected<PreparedOutboxTurn, ChatSendError>;

// Only an empty text becomes none; a text of spaces is kept.
std::optional<std::string> present_text(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Steps 14: the request built from the prepared send; a history source read
// failure refuses the send.
std::expected<app_server::types::turn_requests::CodexAppServerTurnRequest, std::string> build_turn_request(
    const PreparedCodexAppServerSend& send, const chat::send::ChatSendRequest& request,
    const runtime::SessionChatSettingsPair& selection) {
    app_server::types::turn_requests::CodexAppServerTurnRequest turn;
    // A thread resumed by id lost its path in the history route, so it gets no sources either.
    // Both stay tied to the exact-file case.
    if (send.mapping.rollout_path && send.mapping.codex_thread_id) {
        const std::string base_session(utils::sessions::base_session_id(request.session_id));
        auto sources = request.settings->load_codex_history_sources(base_session, *send.mapping.codex_thread_id);
        if (!sources) return std::unexpected(sources.error().to_string());
        turn.options.history_sources = std::move(*sources);
    }
    turn.thread_id = send.mapping.codex_thread_id;
    // The user message is saved under the operation id: only so can the
    // thread's history prove later whether this send reached the agent, and
    // the live user row carry the operation it belongs to.
    if (!utils::text::is_blank(request.operation_id)) turn.client_user_message_id = request.operation_id;
    turn.options.path = send.mapping.rollout_path;
    // Both forms of the message are set. The input digest reads the items when there are any and
    // falls back to this text only for an empty list.
    turn.text = send.send_text;
    turn.input_items = send.input_items;
    turn.options.dynamic_tools = send.injection.dynamic_tools;
    if (!utils::text::is_blank(send.injection.developer_instructions)) {
        turn.options.developer_instructions = send.injection.developer_instructions;
    }
    turn.options.cwd = send.project_directory;
    turn.options.model = selection.model;
    turn.options.effort = selection.reasoning_effort;
    turn.options.access_mode = send.access_mode;
    // Without a tier from the speed mode the option is left untouched rather than set to an empty
    // value.
    if (send.service_tier) turn.options.service_tier = std::optional<std::string>(*send.service_tier);
    return turn;
}

// Until the client's descendant-source tracker has nothing in flight; no limit.
Task<void> await_descendant_source_commits(app_server::CodexAppServerClient& client) {
    auto& tracker = *client.shared().publishers.descendant_tracker;
    while (tracker.in_flight() != 0) {
        // The change is subscribed to before the count is read again. A commit that ends between
        // the loop test and this line is then seen by the second test, instead of leaving the wait
        // below without a wake-up.
        auto change = tracker.next_change();
        if (tracker.in_flight() == 0) break;
        (void)co_await change.receive();
    }
}

// Falls back from the thread the turn reports to the claimed one and then to the mapped one. The
// last step matters after clean-up, which drops the claim: the finisher asks again and still gets
// the same thread id. A new thread whose start failed gives none.
std::optional<std::string> thread_to_unload(const TurnExecution& outcome, const PreparedOutboxTurn& prepared) {
    if (outcome) return outcome->thread_id;
    if (prepared.send.owner) return prepared.send.owner->thread_id();
    return prepared.send.mapping.codex_thread_id;
}

// Steps 2 to 6 of running: clean-up that only logs.
Task<void> clean_up_after_turn(const TurnExecution& outcome, PreparedOutboxTurn& prepared) {
    const auto& run_id = prepared.request.run_id;
    // The failure below is read only once nothing is in flight, otherwise a commit that fails late
    // would be missed.
    co_await await_descendant_source_commits(*prepared.client);
    bool retire = false;
    if (auto failure = prepared.client->shared().publishers.descendant_tracker->failure()) {
        LOG_ERROR(kOutboxExecutionLogTarget, "Failed to commit a spawned task JSONL path after chat run '{}': {}", run_id,
                  failure->to_string());
        retire = true;
    }
    // An empty thread id is skipped, as there is nothing to unload.
    if (auto thread = thread_to_unload(outcome, prepared); thread && !thread->empty()) {
        auto unloaded = co_await prepared.client->unload_thread(*thread);
        if (!unloaded) {
            LOG_ERROR(kOutboxExecutionLogTarget, "Failed to release Codex thread '{}' after run '{}': {}. Retiring its app-server.",
                      *thread, run_id, unloaded.error().to_string());
            retire = true;
        }
    }
    // Both troubles above lead to one retirement. A failure to retire is logged and does not
    // change the send's answer.
    if (retire) {
        auto retired = co_await retire_client_after_unload_failure(
            app_server::registry::codex_app_server_registry(*prepared.request.app), prepared.client);
        if (!retired) {
            LOG_ERROR(kOutboxExecutionLogTarget, "Failed to retire Codex app-server after safety cleanup failed for run '{}': {}",
                      run_id, retired.error().to_string());
        }
    }
    // The claim is dropped last, so it is held while the thread is unloaded and the app-server
    // retired.
    prepared.send.owner.reset();
}

// Shared by both endings, which differ in where the thread id and the accepted steer ids come
// from.
finish::outcomes::CodexSendSettlement settlement_of(const PreparedOutboxTurn& prepared,
                                                    std::optional<std::string> thread_id,
                                                    std::vector<std::string> accepted) {
    finish::outcomes::CodexSendSettlement settlement;
    settlement.app = prepared.request.app;
    settlement.session_id = prepared.request.session_id;
    settlement.primary_operation_id = present_text(prepared.request.operation_id);
    settlement.run_id = prepared.request.run_id;
    settlement.thread_id = std::move(thread_id);
    settlement.accepted_steer_operation_ids = std::move(accepted);
    return settlement;
}

Task<ChatSendOutcome> finish_outbox_turn_execution(TurnExecution outcome, const PreparedOutboxTurn& prepared) {
    if (outcome) {
        // The settlement copies the thread id and the steer ids before the outcome is moved into
        // the finisher.
        auto settlement = settlement_of(prepared, outcome->thread_id, outcome->accepted_steer_operation_ids);
        auto result = co_await finish::outcomes::finish_successful_codex_app_server_send(std::move(settlement),
                                                                                         std::move(*outcome));
        co_return result;
    }
    // On success the outcome brings the accepted steer ids with it; here they are taken from the
    // list shared with the running turn.
    auto accepted = lifecycle::active_turns::settle_accepted_steer_operations(*prepared.accepted_steer_operations);
    auto error = std::move(outcome).error();
    // A refusal before "turn/start" reaches the finisher as a failure of the
    // transport kind carrying its text.
    auto failure = error.turn_was_started()
                       ? std::get<CodexAppServerTurnFailure>(error.value)
                       : CodexAppServerTurnFailure::transport_with_status(CodexAppServerTurnFailureKind::Transport,
                                                                          error.message());
    // The error is copied into a temporary outcome to find the thread, because the original is
    // still needed for the answer below.
    auto finalized = co_await finish::outcomes::finish_failed_codex_app_server_send(
        settlement_of(prepared, thread_to_unload(TurnExecution(std::unexpected(error)), prepared), std::move(accepted)),
        std::move(failure));
    // A failed finalization is only logged here; the step below then answers with the turn's own
    // failure.
    if (!finalized) {
        LOG_ERROR(kOutboxExecutionLogTarget, "Failed to finalize chat run '{}' after its turn failed: {}",
                  prepared.request.run_id, finalized.error());
    }
    // If the turn failed but the finalization reports "canceled", the send returns that result and
    // no error. Otherwise the turn's error is classified for the outbox.
    auto resolved = resolve_failed_turn_finalization(std::move(error), std::move(finalized));
    if (!resolved) co_return std::unexpected(selection::outbox_error_from_turn_execution(resolved.error()));
    co_return std::move(*resolved);
}

} // namespace

// Claims and moves happen in a fixed order. Everything that reads the request runs before it is
// moved into the prepared value at the end, and a failure on the way returns an error and lets the
// partly filled value go.
Task<PreparedOutcome> prepare_outbox_turn(chat::send::ChatSendRequest request,
                                          selection::CodexAppServerSelectionPermit permit) {
    // A view into the request, used at once while the request is still in place.
    std::optional<std::string_view> wire;
    if (request.access_mode) wire = *request.access_mode;
    auto access_mode = runtime::access_mode_from_optional_wire_name(wire);
    // Unusable choices are refused first, before the thread is claimed or the app-server is asked
    // anything.
    if (!access_mode) co_return std::unexpected(pre_admission_error(std::move(access_mode).error()));
    auto tier = service_tier_for_workspace_speed_mode(request.speed_mode);
    if (!tier) co_return std::unexpected(pre_admission_error(std::move(tier).error()));

    PreparedOutboxTurn prepared;
    // The lease moves into the prepared value and so lasts through the turn, its clean-up and the
    // finish. The permit's selection is not moved and is read further down.
    prepared.lease = std::move(permit.lease);
    prepared.client = std::move(permit.client);
    auto& send = prepared.send;
    send.access_mode = *access_mode;
    send.service_tier = std::move(*tier);

    // The client was just moved out of the permit, so the runtime is read through the prepared
    // value.
    auto route = co_await mapping::resolve_send_history_route(std::move(permit.mapping), prepared.client->runtime(),
                                                              *prepared.client);
    if (!route) co_return std::unexpected(pre_admission_error(std::move(route).error()));
    send.mapping = std::move(*route);

    std::optional<std::uint32_t> process_id;
    if (auto pid = prepared.client->process_id()) process_id = static_cast<std::uint32_t>(*pid);
    // A new thread has no id yet, so there is nothing to claim and the owner stays empty. For an
    // existing one a refused claim ends the send as unadmitted, before the started event goes out.
    if (send.mapping.codex_thread_id) {
        auto owner = lifecycle::thread_owners::try_claim_codex_thread_owner(*send.mapping.codex_thread_id,
                                                                            request.session_id, request.run_id, process_id);
        if (!owner) co_return std::unexpected(pre_admission_error(std::move(owner).error()));
        send.owner.emplace(std::move(*owner));
    }

    // This text is composed from all the attachment paths, while the items below split images from
    // the rest by their metadata.
    send.send_text = chat::send::input::build_send_input(request.prompt_text, request.image_paths);
    auto items = input_items::build_app_server_input_items(request.prompt_text, request.image_paths, request.attachments);
    for (auto& item : items) send.input_items.push_back(std::move(item));
    send.project_directory =
        co_await preparation::resolve_send_project_directory(request.app, request.session_id, std::nullopt);
    send.injection = co_await app_server::app_tools::agent_app_capability_injection(request.app, request.settings);

    // This view and the thread view below point into the request and the mapping, which both stay
    // in place until the event has been emitted.
    const std::optional<std::string_view> operation_id =
        request.operation_id.empty() ? std::nullopt : std::optional<std::string_view>(request.operation_id);
    std::optional<std::string_view> thread_for_event;
    if (send.mapping.codex_thread_id) thread_for_event = *send.mapping.codex_thread_id;
    chat::send::live::live_events::start::emit_send_started_event(*request.app, request.session_id, thread_for_event,
                                                                 request.run_id, operation_id);
    // The user's own words are preferred for the title; an absent or empty user text falls back to
    // the prompt.
    const auto& title_text =
        request.user_text && !request.user_text->empty() ? *request.user_text : request.prompt_text;
    co_await chat::sessions::titles::lifecycle::schedule_session_title_generation(request.app, request.session_id,
                                                                                  title_text);
    chat::runs::registry::touch_chat_run(request.session_id, request.run_id, chat::runs::registry::chat_run_clock_ms());

    // An existing thread may still be held by the server of another profile. It has to be released
    // there before this client takes it up.
    if (send.mapping.codex_thread_id) {
        auto released = co_await app_server::registry::client_lifecycle::release_thread_from_other_profile_servers(
            app_server::registry::codex_app_server_registry(*request.app), prepared.client,
            *send.mapping.codex_thread_id);
        if (!released) {
            // Deferred rather than unadmitted: the release has not finished yet, which says
            // nothing against the message itself.
            co_return std::unexpected(ChatSendError::deferred(
                fmt::format(fmt::runtime(kPreviousSubscriptionStillFinishing), released.error().to_string())));
        }
    }

    runs::app_server_runs::mark_codex_app_server_run_active(request.session_id, request.run_id);
    if (send.owner) {
        lifecycle::thread_owners::update_codex_thread_owner_process(send.owner->thread_id(), request.session_id,
                                                                   request.run_id, process_id);
    }

    // Built while the request is still whole, since its session id, settings and operation id are
    // read here.
    auto turn_request = build_turn_request(send, request, permit.selection);
    if (!turn_request) co_return std::unexpected(pre_admission_error(std::move(turn_request).error()));
    prepared.turn_request = std::move(*turn_request);
    prepared.request = std::move(request);
    co_return prepared;
}

// Ends the app-server process behind a client that could not be cleaned up. There are three
// results: a marked client is shut down, an unmarked one whose process has stopped counts as
// retired, and an unmarked one still running is an error.
Task<Result<void>> retire_client_after_unload_failure(std::shared_ptr<app_server::registry::CodexAppServerRegistry> registry,
                                                      std::shared_ptr<app_server::CodexAppServerClient> client) {
    auto start_lock = registry->start_lock_for_runtime(client->runtime().pair());
    // The lock belongs to this runtime and is held from the marking to the end of the shutdown, so
    // whoever takes the same lock does not see the half-retired state.
    auto held = co_await start_lock->lock();
    auto marked = co_await registry->mark_client_retiring_if_matches(client);
    Result<void> retired;
    if (marked) {
        // Marking succeeds only for a matching client, so a different client registered in the
        // meantime is not shut down in its place.
        retired = co_await app_server::registry::shutdown::shutdown_registered_client(registry, client);
    } else if (!client->process_has_stopped()) {
        retired = Err(AppError::external_service_error(std::string(kCouldNotFenceWriter)));
    }
    held.reset();
    co_return retired;
}

Task<ChatSendOutcome> execute_codex_app_server_chat_send_with_codex_permit(chat::send::ChatSendRequest request,
                                                                          selection::CodexAppServerSelectionPermit permit) {
    auto prepared = co_await prepare_outbox_turn(std::move(request), std::move(permit));
    if (!prepared) co_return std::unexpected(std::move(prepared).error());

    lifecycle::runner::CodexTurnContext context;
    context.session_id = prepared->request.session_id;
    context.run_id = prepared->request.run_id;
    // An empty string stands for a new thread here, while the live target below keeps the optional
    // itself.
    context.thread_id = prepared->send.mapping.codex_thread_id.value_or("");
    context.operation_id = present_text(prepared->request.operation_id);
    // Only a new thread needs its link written; an existing one came out of the mapping.
    context.persist_thread_mapping = prepared->send.mapping.fresh_thread;
    // Copied, not moved: the prepared value stays complete for clean-up and finish.
    context.request = prepared->turn_request;
    context.runtime = prepared->client->runtime();
    context.client = prepared->client;
    context.lease = prepared->lease;
    context.live.app = prepared->request.app;
    context.live.app_session_id = prepared->request.session_id;
    context.live.run_id = prepared->request.run_id;
    context.live.target.thread_id = prepared->send.mapping.codex_thread_id;
    context.live.target.project_directory = prepared->send.project_directory;
    // Both sides point to the same list, so the failure path can collect what was accepted during
    // the run.
    context.accepted_steer_operations = prepared->accepted_steer_operations;
    context.settings = prepared->request.settings;

    auto outcome = co_await lifecycle::runner::execute_turn(std::move(context));
    // Clean-up only reads the outcome, and it comes first because the finish moves the outcome
    // away. The send is therefore answered after the thread was let go or the attempt was logged.
    co_await clean_up_after_turn(outcome, *prepared);
    auto finished = co_await finish_outbox_turn_execution(std::move(outcome), *prepared);
    co_return finished;
}

Task<ChatSendOutcome> CodexAppServerOutboxTurnStarter::execute_codex_app_server_chat_send_with_selection_for_outbox(
    chat::send::ChatSendRequest request, ChatSelectionPermit permit) {
    // The turn runs on the app-server whose lease the preflight took.
    auto codex_permit = std::move(permit).take_codex();
    // A permit of another kind holds no Codex client or lease, so the send is refused as
    // unadmitted before any preparation.
    if (!codex_permit) co_return std::unexpected(pre_admission_error(std::string(kNotACodexPermit)));
    auto outcome =
        co_await execute_codex_app_server_chat_send_with_codex_permit(std::move(request), std::move(*codex_permit));
    co_return outcome;
}

} // namespace tovalo::agents::codex::turns::send::outbox_send::execution

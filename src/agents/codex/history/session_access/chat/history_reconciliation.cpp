/*
 * Searches a Codex thread's saved history for the message of one outbox operation and records the
 * operation as sent on a match. reconcile_codex_outbox_operation picks the thread, reads its
 * sources from the settings, leases a reader and passes the reader's client to the page walk,
 * which tests each page with operation_turn_id_in_page. The nested optional runs through all of
 * this: the outer level says whether the message was found, the inner one whether it had a turn
 * id. Failures travel as texts and are kept apart from "not found".
 */
#include "agents/codex/history/session_access/chat/history_reconciliation.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/history/session_access/chat/loading.hpp"
#include "agents/codex/history/timeline/protocol/history_page.hpp"
#include "agents/codex/session/mapping.hpp"
#include "chat/send/operation_persistence.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/dates/formatting.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <utility>

namespace tovalo::agents::codex::history::session_access::chat::history_reconciliation {

using ::tovalo::chat::contracts::ChatSendResult;
using ::tovalo::chat::contracts::ChatSendStatus;
using platform::async::Task;

namespace {

using app_server::json_members::member;
using app_server::json_members::string_member;

using OutboxCheckFailure = std::unexpected<std::string>;

OutboxCheckFailure outbox_check_failure(const AppError& error) { return OutboxCheckFailure(error.to_string()); }

// What the history reads need of the base session's links, read together.
struct RecoverySources {
    db_utils::CodexHistorySource target;
    std::vector<db_utils::CodexHistorySource> others;
    // Empty when none of the base session's links names the target thread; no owning profile is
    // then passed to the reader lease.
    std::optional<db_utils::ScopedCodexSessionLink> target_link;
};

// Runs its three settings reads in one blocking call and stops at the first that fails.
std::expected<RecoverySources, std::string> read_recovery_sources(const db_utils::SettingsRepository& settings,
                                                                   const std::string& base_session_id,
                                                                   const std::string& target_thread_id) {
    auto target = settings.load_codex_history_target(base_session_id, target_thread_id);
    if (!target) return outbox_check_failure(target.error());
    // An error and not an empty answer, because an empty answer means that the history was read
    // and lacks the message.
    if (!*target) return OutboxCheckFailure(fmt::format("Thread '{}' has no exact JSONL path for outbox recovery", target_thread_id));
    auto others = settings.load_codex_history_sources(base_session_id, target_thread_id);
    if (!others) return outbox_check_failure(others.error());
    auto links = settings.load_codex_session_source_links_for_base_session(base_session_id);
    if (!links) return outbox_check_failure(links.error());
    RecoverySources sources{std::move(**target), std::move(*others), std::nullopt};
    for (auto& link : *links) {
        if (link.codex_thread_id != target_thread_id) continue;
        // The first matching link wins. It is moved out of the list, which is not used after the
        // loop.
        sources.target_link = std::move(link);
        break;
    }
    return sources;
}

} // namespace

std::expected<std::string, std::string> required_identifier(std::string_view value, std::string_view label) {
    // This is a view into the caller's text, hence the copy into a string of its own on return.
    const auto trimmed = utils::text::trim(value);
    if (trimmed.empty()) return OutboxCheckFailure(fmt::format("Outbox recovery requires {}", label));
    return std::string(trimmed);
}

std::string recovery_target_thread_id(std::string linked_thread_id, const std::optional<std::string>& requested) {
    if (requested && !utils::text::is_blank(*requested)) return std::string(utils::text::trim(*requested));
    return linked_thread_id;
}

// For "op-7", a user message with client id " op-7 " and turn id "turn-4" gives "turn-4". The same
// message without a turn id gives a present but empty turn, and a page without the message gives
// no value at all.
std::optional<OperationTurn> operation_turn_id_in_page(const nlohmann::json& data, std::string_view operation_id) {
    if (!data.is_array()) return std::nullopt;
    for (const nlohmann::json& element : data) {
        const nlohmann::json* item = member(element, "item");
        if (!item) continue;
        const std::string* type = string_member(*item, "type");
        const std::string* client_id = string_member(*item, "clientId");
        // Only the stored client id is trimmed here, so the operation id must arrive trimmed, as
        // required_identifier leaves it.
        if (!type || *type != "userMessage" || !client_id || utils::text::trim(*client_id) != operation_id) continue;
        const std::string* turn = string_member(element, "turnId");
        // The empty OperationTurn still counts as a match; returning nullopt here would report the
        // message as absent.
        return turn ? OperationTurn(*turn) : OperationTurn();
    }
    return std::nullopt;
}

Task<std::expected<std::optional<OperationTurn>, std::string>> find_operation_turn_id_in_paginated_history(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::string thread_id,
    std::optional<std::string> exact_rollout_path, std::vector<db_utils::CodexHistorySource> history_sources,
    std::string operation_id, std::uint64_t page_limit) {
    // Empty for the first request, then the cursor that the previous page returned.
    std::optional<std::string> cursor;
    std::set<std::string, std::less<>> seen_cursors;
    for (std::uint64_t pages = 1;; ++pages) {
        auto page = co_await client->list_thread_items(thread_id, exact_rollout_path, history_sources, cursor,
                                                       kOutboxRecoveryPageSize);
        if (!page) co_return outbox_check_failure(page.error());
        // A malformed page fails the search, since treating it as empty could pass off a delivered
        // message as missing.
        const nlohmann::json* data = member(*page, "data");
        if (!data || !data->is_array()) {
            co_return OutboxCheckFailure(std::string(timeline::protocol::kThreadItemsNoDataArray));
        }
        // Tests the outer optional, so a match without a turn id also ends the walk.
        if (auto found = operation_turn_id_in_page(*data, operation_id)) co_return std::move(found);
        const std::string* next = string_member(*page, "nextCursor");
        if (!next) co_return std::optional<OperationTurn>();
        // Remembering all cursors catches longer loops too: if the pages return A, B and A again,
        // the third page ends the search with an error.
        if (!seen_cursors.insert(*next).second) co_return OutboxCheckFailure(std::string(kRepeatedOutboxRecoveryCursor));
        // Checked after the match and the end of the history, so a history of exactly page_limit
        // pages still succeeds. With a limit of 2, a second page that names a further cursor fails
        // without a third request.
        if (pages >= page_limit) {
            co_return OutboxCheckFailure(fmt::format(
                "thread/items/list did not reach the oldest page within {} pages during outbox recovery", page_limit));
        }
        // A copy is needed because next points into page, which is gone when the iteration ends.
        cursor = *next;
    }
}

Task<CodexOutboxOperationCheck> reconcile_codex_outbox_operation(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 std::string app_session_id, std::string operation_id,
                                                                 std::optional<std::string> thread_id) {
    auto operation = required_identifier(operation_id, "operationId");
    if (!operation) co_return OutboxCheckFailure(std::move(operation).error());
    const std::string base_session(utils::sessions::base_session_id(app_session_id));
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!settings) co_return OutboxCheckFailure("Settings repository is not initialized");

    auto resolution = co_await session::mapping::resolve_codex_session_mapping(app, settings, base_session);
    if (!resolution) co_return outbox_check_failure(resolution.error());
    auto loadable = session::mapping::validate_codex_session_mapping_for_load(std::move(*resolution));
    if (!loadable) co_return outbox_check_failure(loadable.error());
    // The linked id is required even when the caller names a thread. A missing id is turned into
    // an empty string and so gives the same error as a blank one.
    auto linked = required_identifier(loadable->codex_thread_id.value_or(std::string()), "linked Codex thread id");
    if (!linked) co_return OutboxCheckFailure(std::move(linked).error());
    const std::string target = recovery_target_thread_id(std::move(*linked), thread_id);

    auto sources = co_await platform::async::spawn_blocking(
        [settings, base_session, target] { return read_recovery_sources(*settings, base_session, target); });
    if (!sources) co_return OutboxCheckFailure(std::move(sources).error());

    // The profile's own runtime only for a rollout in its own folders; any
    // other exact file is read by path, whoever's app-server reads it.
    std::optional<std::string> owning_profile;
    if (const auto& link = sources->target_link;
        link && session::mapping::available_rollout_path_is_profile_owned(*app, link->status, link->profile_id,
                                                                          link->rollout_path)) {
        owning_profile = link->profile_id;
    }
    auto reader = co_await loading::lease_chat_history_reader(app, base_session, target, std::move(owning_profile),
                                                              sources->target.rollout_path);
    if (!reader) co_return outbox_check_failure(reader.error());

    // The reader stays in this coroutine's frame, so it outlives the page requests made through
    // its client.
    auto found = co_await find_operation_turn_id_in_paginated_history(reader->client, target, reader->exact_rollout_path,
                                                                      std::move(sources->others), *operation);
    if (!found) co_return OutboxCheckFailure(std::move(found).error());
    // The ledger is left untouched when the message was not found.
    if (!*found) co_return std::optional<ChatSendResult>();

    ChatSendResult result;
    result.status = ChatSendStatus::Sent;
    result.operation_id = *operation;
    result.thread_id = target;
    // May stay empty when the matching item had no turn id; the operation counts as sent all the
    // same.
    result.turn_id = std::move(**found);
    // One timestamp serves both the result and the ledger write, so the two agree.
    const std::int64_t now = utils::dates::get_timestamp();
    result.completed_at = now;
    auto written = co_await ::tovalo::chat::send::operation_persistence::persist_sent_operation_if_needed(
        settings, base_session, *operation, result, now);
    // A failed write turns the check into an error although the message was found, so the caller
    // is not told of a send that could not be recorded.
    if (!written) co_return OutboxCheckFailure(std::move(written).error());
    co_return std::optional<ChatSendResult>(std::move(result));
}

} // namespace tovalo::agents::codex::history::session_access::chat::history_reconciliation

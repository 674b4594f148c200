/*
 * Reads and writes the stored chat outboxes, the fingerprints that tie operation ids to requests,
 * and the messages sent between sessions. The loads query the pool directly, whereas the save runs
 * on a connection passed in by its caller, so its up to three writes share whatever transaction
 * that caller holds. A save first claims the operation id, then replaces the outbox document, then
 * records the optional message. The message loads read the same table from different sides: by the
 * sender's call, by operation, or by recipient. Absent rows come back as an empty optional or a
 * shorter list, not as an error.
 */
#include "db_utils/settings_repository.hpp"

#include "platform/sql/sql.hpp"

#include <fmt/format.h>

namespace tovalo::db_utils {

namespace sql = platform::sql;

// Unrecognised text gives the same empty result as SQL NULL, so a row holding an unfamiliar value
// still loads. Matching is exact: "needs-approval" parses, "Needs-Approval" does not.
std::optional<SessionMessageDelivery> parse_session_message_delivery(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (*text == "sent") return SessionMessageDelivery::Sent;
    if (*text == "needs-approval") return SessionMessageDelivery::NeedsApproval;
    if (*text == "declined") return SessionMessageDelivery::Declined;
    return std::nullopt;
}

// These strings are what the save stores in the delivery column, so they must stay in step with
// parse_session_message_delivery; a changed spelling would make existing rows load without a
// delivery.
std::string_view wire_name(SessionMessageDelivery delivery) {
    switch (delivery) {
    case SessionMessageDelivery::Sent: return "sent";
    case SessionMessageDelivery::NeedsApproval: return "needs-approval";
    case SessionMessageDelivery::Declined: return "declined";
    }
    return "sent";
}

// The query behind the row must select all six columns read here. Delivery and sender_thread_id
// may be NULL; the first column that fails to read ends the conversion with its error.
Result<StoredSessionMessage> stored_session_message(const sql::Row& row) {
    auto delivery = TRY(row.optional_text("delivery"));
    StoredSessionMessage m;
    m.operation_id = TRY(row.text("operation_id"));
    m.recipient_session_id = TRY(row.text("recipient_session_id"));
    m.sender_session_id = TRY(row.text("sender_session_id"));
    m.sender_thread_id = TRY(row.optional_text("sender_thread_id"));
    m.sender_call_id = TRY(row.text("sender_call_id"));
    m.delivery = parse_session_message_delivery(delivery);
    return m;
}

Result<std::optional<std::string>> SettingsRepository::load_workspace_chat_outbox(std::string_view session_id) const {
    auto row = TRY(pool_->query_optional("SELECT entries_json FROM workspace_chat_outbox WHERE session_id = $1",
                                         {session_id}));
    // An empty optional means that the session has no outbox row, which differs from a row whose
    // document lists no entries.
    if (!row) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(row->text("entries_json")));
}

Result<std::vector<std::string>> SettingsRepository::load_workspace_chat_outbox_session_ids() const {
    auto rows = pool_->query("SELECT session_id FROM workspace_chat_outbox ORDER BY session_id");
    if (!rows) return Err(sql::database_error("Failed to list workspace chat outbox sessions", rows.error()));
    std::vector<std::string> out;
    // One unreadable id fails the whole listing instead of returning a partial one.
    for (const auto& row : *rows) out.push_back(TRY(row.text("session_id")));
    return out;
}

// The session id must be the one the save received as base_session_id, because identity rows are
// keyed by that and not by the id of the outbox row.
Result<std::optional<std::string>> SettingsRepository::load_workspace_chat_outbox_operation_fingerprint(
    std::string_view session_id, std::string_view operation_id) const {
    auto row = pool_->query_optional(
        "SELECT request_fingerprint FROM workspace_chat_outbox_operation_identity "
        "WHERE session_id = $1 AND operation_id = $2",
        {session_id, operation_id});
    if (!row) return Err(sql::database_error("Failed to load workspace chat outbox operation identity", row.error()));
    // The outer result reports a failed query, the inner optional a missing row; no row means that
    // the operation id is still unclaimed for this session.
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(TRY((*row)->text("request_fingerprint")));
}

// Returns false when the operation id already belongs to a different request, and in that case
// writes neither outbox nor message. It doesn't commit or roll back: if a later statement fails,
// the claim made earlier is still pending on tx, so the caller must roll back to undo it.
Result<bool> SettingsRepository::save_workspace_chat_outbox_with_operation_identity(
    sql::Connection& tx, std::string_view base_session_id, std::string_view session_id, std::string_view operation_id,
    std::string_view request_fingerprint, std::string_view entries_json, std::int64_t updated_at,
    const std::optional<NewSessionMessage>& message) {
    // The update assigns the value already there; its purpose is the row count. A new id inserts
    // and counts 1, a repeat with the same fingerprint passes the WHERE and counts 1 again, and a
    // different fingerprint is filtered out and counts 0. With DO NOTHING a harmless repeat would
    // look like a conflict.
    auto identity = tx.execute(
        "INSERT INTO workspace_chat_outbox_operation_identity ( session_id, operation_id, request_fingerprint ) "
        "VALUES ($1, $2, $3) ON CONFLICT (session_id, operation_id) DO UPDATE SET "
        "request_fingerprint = excluded.request_fingerprint "
        "WHERE workspace_chat_outbox_operation_identity.request_fingerprint = excluded.request_fingerprint",
        {base_session_id, operation_id, request_fingerprint});
    if (!identity) return Err(sql::database_error("Failed to claim workspace chat outbox operation identity", identity.error()));
    if (*identity != 1) return false;

    // The whole document is replaced, with no comparison against the stored updated_at, so the
    // last save wins.
    auto outbox = tx.execute(
        "INSERT INTO workspace_chat_outbox (session_id, entries_json, updated_at) VALUES ($1, $2, $3) "
        "ON CONFLICT (session_id) DO UPDATE SET entries_json = excluded.entries_json, updated_at = excluded.updated_at",
        {session_id, entries_json, updated_at});
    if (!outbox) {
        return Err(sql::database_error("Failed to save workspace chat outbox with operation identity", outbox.error()));
    }

    if (message) {
        // Stays empty when the message has no delivery, which stores NULL rather than a made-up
        // state.
        std::optional<std::string> delivery;
        if (message->delivery) delivery = std::string(wire_name(*message->delivery));
        // A repeated save keeps the first row for the operation id, including its hop and
        // delivery. The affected count isn't examined, so a repeat still returns true.
        auto r = tx.execute(
            "INSERT INTO chat_session_messages ( operation_id, recipient_session_id, sender_session_id, "
            "sender_call_id, sender_run_id, chain_id, hop, created_at, sender_thread_id, delivery ) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (operation_id) DO NOTHING",
            {message->operation_id, message->recipient_session_id, message->sender_session_id, message->sender_call_id,
             message->sender_run_id, message->chain_id, message->hop, message->created_at, message->sender_thread_id,
             delivery});
        if (!r) return Err(sql::database_error("Failed to save the session message", r.error()));
    }
    return true;
}

// Finds the operation a given tool call already produced, using the sender's session and call id
// together, since the call id alone isn't treated as unique.
Result<std::optional<SessionMessageSenderCall>> SettingsRepository::load_session_message_sender_call(
    std::string_view sender_session_id, std::string_view sender_call_id) const {
    auto row = pool_->query_optional(
        "SELECT operation_id, recipient_session_id FROM chat_session_messages "
        "WHERE sender_session_id = $1 AND sender_call_id = $2",
        {sender_session_id, sender_call_id});
    if (!row) return Err(sql::database_error("Failed to fetch session message", row.error()));
    if (!*row) return std::optional<SessionMessageSenderCall>{};
    SessionMessageSenderCall out;
    out.operation_id = TRY((*row)->text("operation_id"));
    out.recipient_session_id = TRY((*row)->text("recipient_session_id"));
    return std::optional<SessionMessageSenderCall>(std::move(out));
}

// Reads the chain id and hop stored with the message, so a caller can relate a later message to
// the same chain.
Result<std::optional<SessionMessageChain>> SettingsRepository::load_session_message_chain(
    std::string_view operation_id) const {
    auto row = pool_->query_optional("SELECT chain_id, hop FROM chat_session_messages WHERE operation_id = $1",
                                     {operation_id});
    if (!row) return Err(sql::database_error("Failed to fetch the session message chain", row.error()));
    if (!*row) return std::optional<SessionMessageChain>{};
    SessionMessageChain out;
    out.chain_id = TRY((*row)->text("chain_id"));
    out.hop = TRY((*row)->i64("hop"));
    return std::optional<SessionMessageChain>(std::move(out));
}

namespace {

// Takes the query result itself so that both list loads share one error path. A failed query is
// reported under the given failure text, and a single unreadable row discards the rows already
// converted.
Result<std::vector<StoredSessionMessage>> stored_session_messages_of(
    Result<std::vector<sql::Row>> rows, std::string_view failure) {
    if (!rows) return Err(sql::database_error(failure, rows.error()));
    std::vector<StoredSessionMessage> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(TRY(stored_session_message(row)));
    return out;
}

} // namespace

// The ids arrive as one JSON array, which json_each expands, so a single bound parameter serves a
// list of any length. For ["c1","c2"] with only c1 stored, one message comes back; [] gives none.
// There is no ORDER BY, so callers must match results by id, not position.
Result<std::vector<StoredSessionMessage>> SettingsRepository::load_sent_session_messages(
    std::string_view sender_session_id, std::string_view call_ids_json) const {
    return stored_session_messages_of(
        pool_->query("SELECT operation_id, recipient_session_id, sender_session_id, sender_thread_id,\n"
                     "                    sender_call_id, delivery\n"
                     "             FROM chat_session_messages\n"
                     "             WHERE sender_session_id = $1\n"
                     "               AND sender_call_id IN (SELECT value FROM json_each($2))",
                     {sender_session_id, call_ids_json}),
        "Failed to fetch the sent session messages");
}

// The recipient condition drops operation ids addressed to another session, even when they are in
// the list. As with the sent messages, row order is unspecified.
Result<std::vector<StoredSessionMessage>> SettingsRepository::load_received_session_messages(
    std::string_view recipient_session_id, std::string_view operation_ids_json) const {
    return stored_session_messages_of(
        pool_->query("SELECT operation_id, recipient_session_id, sender_session_id, sender_thread_id,\n"
                     "                    sender_call_id, delivery\n"
                     "             FROM chat_session_messages\n"
                     "             WHERE recipient_session_id = $1\n"
                     "               AND operation_id IN (SELECT value FROM json_each($2))",
                     {recipient_session_id, operation_ids_json}),
        "Failed to fetch the received session messages");
}

} // namespace tovalo::db_utils

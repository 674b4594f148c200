// Typed access to the key-value table `app_settings` and to the small
// per-feature tables beside it: Codex profiles and session links, the chat
// operation ledger, stored outboxes and messages between sessions. It keeps no
// cache; every read goes to the database. Synchronous and thread-safe; async
// callers run it on the blocking pool.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/clock.hpp"
#include "runtime/chat_agent.hpp"
#include "runtime/chat_settings.hpp"
#include "runtime/codex_profile_id.hpp"
#include "runtime/user_records.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::sql {
class Pool;
class PooledConnection;
class Connection;
class Transaction;
class Row;
} // namespace tovalo::platform::sql

namespace tovalo::db_utils {

// ---- keys ----

inline constexpr std::string_view kPersonalVocabularyKey = "voice.personal_vocabulary";
inline constexpr std::string_view kProjectVocabularyKeyPrefix = "voice.project_vocabulary.";
inline constexpr std::string_view kDeviceAllowRemoteAccessKey = "device_allow_remote_access";
inline constexpr std::string_view kDeviceForgottenByServerKey = "device_forgotten_by_server";
inline constexpr std::size_t kPersonalVocabularyMaxBytes = 100000;

// Where a remembered model pair applies: one Codex profile, or Claude.
struct ChatSettingsScope {
    std::optional<agents::codex::ProfileId> codex_profile; // none: the Claude scope

    static ChatSettingsScope codex(agents::codex::ProfileId profile) { return {std::move(profile)}; }
    static ChatSettingsScope claude() { return {}; }
    // "Codex(ProfileId(<uuid>))" or "Claude".
    std::string debug_string() const;
};

std::string chosen_chat_access_mode_key(runtime::ChatAgent agent);
std::string last_used_chat_settings_key(const ChatSettingsScope& scope);
void push_project_vocabulary_key(std::vector<std::string>& keys, std::set<std::string>& seen,
                                 std::string_view directory);
// The primary key first, then the alternate Windows forms; no duplicates.
std::vector<std::string> personal_vocabulary_setting_keys(const std::optional<std::string>& project_directory);
std::string personal_vocabulary_setting_key(const std::optional<std::string>& project_directory);

// "agent.chat.session.<app session id>.codex_profile_id".
std::string codex_profile_route_key(std::string_view app_session_id);
inline constexpr std::string_view kPlaceholderCodexProfileId = "00000000-0000-0000-0000-000000000000";

// ---- Codex profiles and session links ----

struct CodexProfile {
    std::string profile_id;
    std::optional<std::string> display_name;
    std::string status; // "signed_out", "authenticated" or "unavailable", as stored
    std::optional<std::string> account_email;
    std::optional<std::string> account_plan_type;
    std::optional<std::string> account_id;
    std::optional<std::string> account_user_id;
    std::optional<std::string> workspace_name;
    std::optional<std::string> workspace_kind;

    bool operator==(const CodexProfile&) const = default;
};

struct CodexSessionLink {
    std::string profile_id;
    std::string codex_thread_id;
    std::optional<std::string> rollout_path;
    std::string status; // "available", "profile_required" or "unavailable", as stored

    bool operator==(const CodexSessionLink&) const = default;
};

using ScopedCodexSessionLink = CodexSessionLink;

struct CodexSessionLinkOwner {
    std::string app_session_id;
    std::string base_session_id;

    bool operator==(const CodexSessionLinkOwner&) const = default;
};

// A thread whose saved history belongs to a session; JSON {"rolloutId", "path"}.
struct CodexHistorySource {
    std::string thread_id;
    std::string rollout_path;

    bool operator==(const CodexHistorySource&) const = default;
};
std::string to_json_text(const CodexHistorySource& source);

// The attachment of an existing Codex thread to an app session.
struct CodexSessionAttachment {
    std::string app_session_id;
    std::string base_session_id;
    std::string profile_id;
    std::string codex_thread_id;
    std::string rollout_path;
    std::int64_t now = 0;
    // The session's profile route setting, written with the link.
    std::string profile_route_key;
};

enum class CodexAttachOutcome {
    Attached,
    // Another session already holds the thread as an available link of the profile.
    ThreadHeldByAnotherSession,
    // The session's existing link may not be replaced by this one.
    ExistingLinkKept,
};

Result<CodexProfile> codex_profile_from_row(const platform::sql::Row& row);

// ---- operation ledger, outbox rows and messages between sessions ----

struct OperationLedgerRow {
    std::string status;
    std::optional<std::string> result_json;
    std::int64_t updated_at = 0;

    bool operator==(const OperationLedgerRow&) const = default;
};

struct OperationLedgerSessionRow {
    std::string app_session_id;
    std::string status;
    std::int64_t updated_at = 0;

    bool operator==(const OperationLedgerSessionRow&) const = default;
};

struct OperationLedgerPayloadRow {
    std::string operation_id;
    std::string status;
    std::optional<std::string> result_json;
    std::int64_t updated_at = 0;

    bool operator==(const OperationLedgerPayloadRow&) const = default;
};

enum class SessionMessageDelivery { Sent, NeedsApproval, Declined };
// Exact "sent", "needs-approval" or "declined"; anything else is no state.
std::optional<SessionMessageDelivery> parse_session_message_delivery(const std::optional<std::string>& text);
std::string_view wire_name(SessionMessageDelivery delivery);

struct StoredSessionMessage {
    std::string operation_id;
    std::string recipient_session_id;
    std::string sender_session_id;
    std::string sender_call_id;
    std::optional<std::string> sender_thread_id;
    std::optional<SessionMessageDelivery> delivery;

    bool operator==(const StoredSessionMessage&) const = default;
};
Result<StoredSessionMessage> stored_session_message(const platform::sql::Row& row);

struct SessionMessageSenderCall {
    std::string operation_id;
    std::string recipient_session_id;

    bool operator==(const SessionMessageSenderCall&) const = default;
};

// Where a message stands in its chain of messages between sessions; the hop
// as stored (the table holds a 64-bit integer).
struct SessionMessageChain {
    std::string chain_id;
    std::int64_t hop = 1;

    bool operator==(const SessionMessageChain&) const = default;
};

// A message from another session, written with the recipient's outbox.
struct NewSessionMessage {
    std::string operation_id;
    std::string recipient_session_id;
    std::string sender_session_id;
    std::string sender_call_id;
    std::optional<std::string> sender_run_id;
    std::string chain_id;
    std::int64_t hop = 1;
    std::int64_t created_at = 0;
    std::optional<std::string> sender_thread_id;
    std::optional<SessionMessageDelivery> delivery;
};

class SettingsRepository {
public:
    // `clock` gives the milliseconds written by set_setting and the profile
    // upsert; null: the system clock.
    explicit SettingsRepository(std::shared_ptr<platform::sql::Pool> pool,
                                std::shared_ptr<platform::async::Clock> clock = nullptr);

    const std::shared_ptr<platform::sql::Pool>& pool() const { return pool_; }

    // Generic key-value settings.
    Result<std::optional<std::string>> get_setting(std::string_view key) const;
    Result<void> set_setting(std::string_view key, std::string_view value) const;
    Result<void> delete_setting(std::string_view key) const;
    // Exactly "true" or "false"; any other text, like a missing row, is none.
    Result<std::optional<bool>> get_bool_setting(std::string_view key) const;

    Result<std::optional<runtime::ChatAccessMode>> get_chosen_chat_access_mode(runtime::ChatAgent agent) const;
    Result<void> set_chosen_chat_access_mode(runtime::ChatAgent agent, runtime::ChatAccessMode mode) const;
    Result<std::optional<runtime::SessionChatSettingsPair>> get_last_used_chat_settings(
        const ChatSettingsScope& scope) const;
    Result<void> set_last_used_chat_settings(const ChatSettingsScope& scope,
                                             const runtime::SessionChatSettingsPair& pair) const;

    Result<runtime::PersonalVocabulary> get_project_personal_vocabulary(
        const std::optional<std::string>& project_directory) const;
    Result<runtime::PersonalVocabulary> update_project_personal_vocabulary(
        const std::optional<std::string>& project_directory, std::string_view content) const;

    Result<runtime::DeviceSettings> get_device_settings() const;
    Result<void> update_device_settings(const runtime::DeviceSettings& settings) const;
    Result<void> set_device_forgotten_by_server(bool forgotten) const;

    // The connection for the write that the active-session permit orders
    // (see active_session_write_order.hpp).
    Result<platform::sql::PooledConnection> acquire_active_session_write_connection() const;

    // Codex profiles.
    Result<std::optional<CodexProfile>> get_codex_profile(std::string_view profile_id) const;
    Result<std::vector<CodexProfile>> list_codex_profiles() const;
    Result<void> upsert_codex_profile(std::string_view profile_id, const std::optional<std::string>& display_name,
                                      std::string_view status) const;
    // True only for an existing, not unavailable profile other than `in_use`
    // that no link and no session profile route names.
    Result<bool> codex_profile_can_delete(std::string_view profile_id,
                                          const std::optional<std::string>& in_use) const;
    Result<std::map<std::string, std::int64_t>> codex_profile_owned_session_link_counts() const;
    Result<std::vector<std::string>> linked_codex_rollout_paths() const;

    // Session deletion, on one immediate transaction: the command output
    // rows (their relative paths returned in ascending order), the scoped
    // references below, then the session row; all of it or, on any failure,
    // nothing. The caller holds the active-session write permit.
    Result<std::vector<std::string>> delete_session_with_scoped_references(std::string_view session_id) const;
    // Inside the caller's transaction: the operation ledger and outbox rows of
    // the session and of its skills-agent ids, its links by base session, and
    // the projects' active session where it is this one.
    Result<void> delete_session_scoped_references_in_transaction(platform::sql::Transaction& tx,
                                                                 std::string_view session_id) const;

    // Codex session links.
    Result<std::optional<CodexSessionLink>> get_codex_session_link(std::string_view app_session_id) const;
    Result<void> delete_codex_session_link(std::string_view app_session_id) const;
    Result<std::optional<CodexSessionLinkOwner>> get_codex_session_link_owner_by_thread_id(
        std::string_view thread_id) const;
    // The available link of the thread under the profile, if any.
    Result<std::optional<CodexSessionLinkOwner>> get_codex_session_link_owner(std::string_view profile_id,
                                                                              std::string_view thread_id) const;
    Result<std::vector<ScopedCodexSessionLink>> load_codex_session_source_links_for_base_session(
        std::string_view base_session_id) const;
    Result<std::optional<CodexHistorySource>> load_codex_history_target(std::string_view base_session_id,
                                                                        std::string_view thread_id) const;
    Result<std::vector<CodexHistorySource>> load_codex_history_sources(std::string_view base_session_id,
                                                                       std::string_view current_thread_id) const;
    Result<std::map<std::string, std::string>> linked_codex_thread_base_session_ids(
        std::string_view profile_id) const;

    // Points the link at `rollout_path` only while its row still holds
    // `expected` (a null path matching a null path); "profile_required" stays,
    // any other status becomes "available". The number of rows changed.
    Result<std::uint64_t> repoint_codex_session_rollout(std::string_view app_session_id,
                                                        const CodexSessionLink& expected,
                                                        std::string_view rollout_path, std::int64_t now) const;

    // Statements that run inside a caller's transaction on `tx`.
    // Returns the number of rows changed (1 when the claim took place).
    static Result<std::uint64_t> claim_recovered_codex_session_link(platform::sql::Connection& tx,
                                                                    std::string_view app_session_id,
                                                                    std::string_view profile_id, std::int64_t now);
    static Result<CodexAttachOutcome> attach_codex_session_with_profile_route(
        platform::sql::Connection& tx, const CodexSessionAttachment& attachment);
    static Result<void> write_profile_route(platform::sql::Connection& tx, std::string_view route_key,
                                            std::string_view profile_id, std::int64_t now);
    // The attachment in a transaction of its own ("BEGIN IMMEDIATE", so a
    // racing attach waits and then sees this one's row), rolled back unless
    // it commits. A relative path, a thread another session holds, and a
    // session bound to another thread are VALIDATION_ERRORs.
    Result<void> attach_codex_session(const CodexSessionAttachment& attachment) const;

    // Operation ledger.
    Result<std::optional<OperationLedgerRow>> load_operation_ledger_row(std::string_view app_session_id,
                                                                        std::string_view operation_id) const;
    // Never undoes "sent", never moves "canceled" to "sending" or "sending"
    // to "failed". True when a row was inserted or updated (writing equal
    // values counts); false when the stored status refused the transition.
    Result<bool> save_operation_ledger_row(std::string_view app_session_id, std::string_view operation_id,
                                           std::string_view status, const std::optional<std::string>& result_json,
                                           std::int64_t updated_at) const;
    // Sets a canceled row back to "sending" without payload, only while it is
    // exactly the row read before (status, time and payload, NULL-safe). The
    // number of rows changed.
    Result<std::uint64_t> reopen_canceled_operation_ledger_row(std::string_view app_session_id,
                                                               std::string_view operation_id,
                                                               std::int64_t expected_updated_at,
                                                               const std::optional<std::string>& expected_result_json,
                                                               std::int64_t reopened_at) const;
    Result<std::vector<OperationLedgerSessionRow>> load_operation_ledger_entries_for_operation(
        std::string_view operation_id) const;
    Result<std::vector<OperationLedgerPayloadRow>> load_operation_ledger_payloads_for_session(
        std::string_view app_session_id) const;

    // Stored outboxes and operation identities.
    Result<std::optional<std::string>> load_workspace_chat_outbox(std::string_view session_id) const;
    Result<std::vector<std::string>> load_workspace_chat_outbox_session_ids() const;
    Result<std::optional<std::string>> load_workspace_chat_outbox_operation_fingerprint(
        std::string_view session_id, std::string_view operation_id) const;
    // The writes of one submission, on the submission's transaction `tx`: the
    // identity row under the base session id (a recorded fingerprint is never
    // replaced by another), then, only when that statement changed exactly one
    // row, the outbox document of `session_id` and the message from another
    // session when there is one. False: another fingerprint is recorded and
    // nothing else was written; the caller rolls back.
    static Result<bool> save_workspace_chat_outbox_with_operation_identity(
        platform::sql::Connection& tx, std::string_view base_session_id, std::string_view session_id,
        std::string_view operation_id, std::string_view request_fingerprint, std::string_view entries_json,
        std::int64_t updated_at, const std::optional<NewSessionMessage>& message);
    Result<std::optional<SessionMessageSenderCall>> load_session_message_sender_call(
        std::string_view sender_session_id, std::string_view sender_call_id) const;
    Result<std::optional<SessionMessageChain>> load_session_message_chain(std::string_view operation_id) const;
    // The messages `sender_session_id` sent from the tool calls listed in
    // `call_ids_json` (one JSON array of strings).
    Result<std::vector<StoredSessionMessage>> load_sent_session_messages(std::string_view sender_session_id,
                                                                         std::string_view call_ids_json) const;
    // The messages `recipient_session_id` received under the operation ids
    // listed in `operation_ids_json` (one JSON array of strings).
    Result<std::vector<StoredSessionMessage>> load_received_session_messages(
        std::string_view recipient_session_id, std::string_view operation_ids_json) const;

private:
    std::int64_t now_millis() const;

    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<platform::async::Clock> clock_;
};

} // namespace tovalo::db_utils

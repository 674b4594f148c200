/*
 * Reads one text column from at most one row of chat_session_messages, either from an operation id
 * to the sender's call or from a call back to the operation. Both lookups take the pool from the
 * settings repository, run one SELECT with bound values and hand its result to a shared helper. A
 * caller therefore sees an error, an empty optional when no row matches, or the text.
 */
#include "chat/session_messages/stored/lookups.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "utils/sessions/identifiers.hpp"

namespace tovalo::chat::session_messages::stored {

namespace {

// A lookup made before the settings repository is registered ends here with an error, instead of
// dereferencing a null pointer.
Result<std::shared_ptr<platform::sql::Pool>> lookup_pool(const platform::shell::AppHandle& app) {
    auto settings = app.try_state<db_utils::SettingsRepository>();
    if (!settings) return Err(AppError::internal_error("the settings repository is not registered yet"));
    return settings->pool();
}

// Keeps a failed query apart from an absent row: the first becomes an error with `failure` as its
// context, the second an empty optional.
Result<std::optional<std::string>> first_text(Result<std::optional<platform::sql::Row>> row, std::string_view column,
                                              std::string_view failure) {
    if (!row) return Err(platform::sql::database_error(failure, row.error()));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(TRY((*row)->text(column)));
}

} // namespace

Result<std::optional<std::string>> sender_call(const platform::shell::AppHandle& app,
                                               std::string_view sender_session_id, std::string_view operation_id,
                                               const std::optional<std::string>& sender_thread_id) {
    auto pool = TRY(lookup_pool(app));
    const std::string base(utils::sessions::base_session_id(sender_session_id));
    // The thread is compared with IS because `NULL = NULL` is not true in SQL; with `=`, an absent
    // thread id would match no row.
    return first_text(pool->query_optional("SELECT sender_call_id FROM chat_session_messages\n"
                                           "             WHERE operation_id = $1 AND sender_session_id = $2 AND "
                                           "sender_thread_id IS $3",
                                           {operation_id, base, sender_thread_id}),
                      "sender_call_id", "Failed to fetch the sender call of a session message");
}

Result<std::optional<std::string>> recipient_operation(const platform::shell::AppHandle& app,
                                                       std::string_view recipient_session_id,
                                                       std::string_view sender_call_id) {
    auto pool = TRY(lookup_pool(app));
    const std::string base(utils::sessions::base_session_id(recipient_session_id));
    return first_text(pool->query_optional("SELECT operation_id FROM chat_session_messages\n"
                                           "             WHERE recipient_session_id = $1 AND sender_call_id = $2",
                                           {base, sender_call_id}),
                      "operation_id", "Failed to fetch the received session message");
}

} // namespace tovalo::chat::session_messages::stored

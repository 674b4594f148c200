/*
 * Fills the timeline rows of session messages with facts read through the settings repository. For
 * typed rows, the ids are collected first, the matching messages are read in one blocking step,
 * and the facts are then written into the rows in place. Shared constant rows take the same path
 * through a copy. The JSON form of a sent row is edited separately, from a stored message that the
 * caller already has, so that path reads nothing.
 */
#include "chat/session_messages/stored/rows.hpp"

#include "chat/presentation/messages/session_message_rows.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/sessions/identifiers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tovalo::chat::session_messages::stored::rows {

namespace {

namespace messages = presentation::messages;
namespace blocks = presentation::models::timeline_blocks;
using db_utils::StoredSessionMessage;
using presentation::models::blocks::ChatPresentationActivityStatus;

// Sent rows are looked up by the sender's call id and received rows by operation id, so the two
// lists must not be mixed.
struct RowMessageIds {
    std::vector<std::string> sent_calls;
    std::vector<std::string> received_operations;

    bool empty() const { return sent_calls.empty() && received_operations.empty(); }
};

RowMessageIds row_message_ids(const Rows& rows) {
    RowMessageIds ids;
    for (const auto& row : rows) {
        if (auto call = messages::sent_session_message_call(row)) ids.sent_calls.push_back(std::move(*call));
        if (auto op = messages::received_session_message_operation(row)) {
            ids.received_operations.push_back(std::move(*op));
        }
    }
    return ids;
}

// Packs the ids into one JSON array text, for example c1 and c2 into ["c1","c2"], which the
// repository takes as a single argument. The library's exception is turned into an error result
// here.
Result<std::string> id_list_json(const std::vector<std::string>& ids) {
    try {
        // Strict: an id that is not UTF-8 is a failure, never a silently
        // replaced id that matches nothing.
        return nlohmann::json(ids).dump();
    } catch (const nlohmann::json::exception& e) {
        return Err(AppError::json_error(e.what()));
    }
}

struct StoredFacts {
    std::vector<StoredSessionMessage> sent;
    std::vector<StoredSessionMessage> received;
};

// Each side is queried only when it has ids. If the second read fails, the facts of the first are
// dropped too, so rows are completed from both reads or not at all.
Result<StoredFacts> read_stored_facts(const db_utils::SettingsRepository& settings, const std::string& base,
                                      const RowMessageIds& ids) {
    StoredFacts facts;
    if (!ids.sent_calls.empty()) {
        const auto list = TRY(id_list_json(ids.sent_calls));
        facts.sent = TRY(settings.load_sent_session_messages(base, list));
    }
    if (!ids.received_operations.empty()) {
        const auto list = TRY(id_list_json(ids.received_operations));
        facts.received = TRY(settings.load_received_session_messages(base, list));
    }
    return facts;
}

// Dereferences the activity's message without a check, so the row must already have been
// recognised as a sent session message, as apply does.
void apply_sent(blocks::ChatTimelineActivityBlock& row, const StoredSessionMessage& stored) {
    auto& message = *row.activity.message;
    message.from = messages::stored_sender_name(stored);
    const auto send = messages::StoredSend::of(stored);
    // The sender name above is written even when the stored message gives no send; delivery, link,
    // signal and status then stay as built.
    if (!send) return;
    message.delivery = send->delivery;
    message.failure_reason = send->failure_reason;
    message.link = send->link;
    // Computed from the message itself, so it has to come after the fields above have been
    // updated.
    row.activity.display.signal = message.signal();
    row.activity.status = send->delivery == messages::ChatPresentationMessageDelivery::NotSent
                              ? ChatPresentationActivityStatus::Failed
                              : ChatPresentationActivityStatus::Completed;
}

// The member pointer selects the field to compare, so one search serves both directions. The first
// match wins, and the result points into `facts`, which must stay alive and unmodified while it is
// used.
const StoredSessionMessage* first_where(const std::vector<StoredSessionMessage>& facts,
                                        const std::string StoredSessionMessage::*member, const std::string& value) {
    const auto it = std::find_if(facts.begin(), facts.end(),
                                 [&](const StoredSessionMessage& stored) { return stored.*member == value; });
    return it == facts.end() ? nullptr : &*it;
}

// Gives null for a non-object, a missing key or a value that is not a string, so callers can probe
// unknown shapes without exceptions. The pointer refers into the JSON itself.
const std::string* json_string(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// A member holding JSON null still gives a non-null pointer; a further probe into it then returns
// null because it is not an object.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

// A row without a stored counterpart is left as it is. The std::get calls rely on the two
// classifiers: an id from the first implies an activity block, one from the second a user block
// with a message.
void apply(Rows& rows, const std::vector<StoredSessionMessage>& sent, const std::vector<StoredSessionMessage>& received) {
    for (auto& row : rows) {
        if (auto call = messages::sent_session_message_call(row)) {
            const auto* stored = first_where(sent, &StoredSessionMessage::sender_call_id, *call);
            if (stored) apply_sent(std::get<blocks::ChatTimelineActivityBlock>(row.value), *stored);
        } else if (auto operation = messages::received_session_message_operation(row)) {
            const auto* stored = first_where(received, &StoredSessionMessage::operation_id, *operation);
            auto& message = *std::get<blocks::ChatTimelineUserBlock>(row.value).message;
            // An absent thread never clears one the row already names.
            if (stored && stored->sender_thread_id && message.link) message.link->thread_id = stored->sender_thread_id;
        }
    }
}

platform::async::Task<void> complete_rows(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                          Rows& rows) {
    auto ids = row_message_ids(rows);
    if (ids.empty()) co_return;
    std::string base(utils::sessions::base_session_id(session_id));
    auto settings = db_utils::registered_settings(*app);
    Result<StoredFacts> facts = StoredFacts{};
    if (!settings) {
        facts = Err(std::move(settings).error());
    } else {
        // `base` is copied because the warning below still needs it, while the ids are moved. The
        // blocking step never sees `rows`; they are written only after it has finished.
        facts = co_await platform::async::spawn_blocking(
            [settings = std::move(*settings), base, ids = std::move(ids)] {
                return read_stored_facts(*settings, base, ids);
            });
    }
    if (!facts) {
        LOG_WARN(kRowsLogTarget, "Could not read the saved session messages of session '{}': {}", base,
                 facts.error().to_string());
        co_return;
    }
    apply(rows, facts->sent, facts->received);
}

platform::async::Task<std::shared_ptr<const Rows>> with_stored_facts(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string session_id,
                                                                     std::shared_ptr<const Rows> rows) {
    if (!rows || row_message_ids(*rows).empty()) co_return rows;
    // Others may hold the same constant rows while this coroutine is suspended, so the edits go to
    // a copy. After a failed read, that copy is returned with its contents unchanged.
    auto copy = std::make_shared<Rows>(*rows);
    co_await complete_rows(std::move(app), std::move(session_id), *copy);
    co_return std::shared_ptr<const Rows>(std::move(copy));
}

// Accepts only a block of type "activity" whose toolCallId equals the stored call and whose
// message has direction "sent" and a peer of kind "session". All checks come before the edit, so a
// rejected block is untouched.
bool edit_sent_row(nlohmann::json& block, const StoredSessionMessage& stored) {
    const auto* type = json_string(block, "type");
    if (!type || *type != "activity") return false;
    const auto* activity = json_member(block, "activity");
    if (!activity) return false;
    const auto* call = json_string(*activity, "toolCallId");
    if (!call || *call != stored.sender_call_id) return false;
    const auto* message = json_member(*activity, "message");
    if (!message) return false;
    const auto* direction = json_string(*message, "direction");
    const auto* peer = json_member(*message, "peer");
    const auto* kind = peer ? json_string(*peer, "kind") : nullptr;
    if (!direction || *direction != "sent" || !kind || *kind != "session") return false;
    // On a mutable object, operator[] would insert a missing key; the checks above guarantee that
    // "activity" exists. The result tells the caller whether the overlay needs to be replaced.
    return messages::follow_stored_send_on_wire(block["activity"], stored);
}

} // namespace tovalo::chat::session_messages::stored::rows

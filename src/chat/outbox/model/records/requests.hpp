// The requests and results of the outbox commands, shared by the interface's
// commands and the remote API. Requests refuse every key they do not declare.
#pragma once

#include "chat/contracts/runs.hpp"
#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/model/records/enums.hpp"
#include "error/app_error.hpp"
#include "runtime/chat_settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::outbox::model::records {

struct WorkspaceChatOutboxSubmitRequest {
    std::string queue_id;
    std::string operation_id;
    std::string session_id;
    std::optional<std::string> thread_id;
    std::string user_text;
    std::string prompt_text;
    std::vector<WorkspaceChatOutboxAttachment> attachments;
    // What the client based the message on; checked by the submission, not kept.
    std::optional<tovalo::runtime::SessionChatSettings> expected_chat_settings;
    WorkspaceChatSpeedMode speed_mode = WorkspaceChatSpeedMode::Standard;
    std::optional<WorkspaceChatAccessMode> access_mode;
    std::int64_t created_at = 0;  // epoch milliseconds, as the client set it
    std::int64_t updated_at = 0;
    WorkspaceChatOutboxSubmitIntent intent = WorkspaceChatOutboxSubmitIntent::Automatic;
    WorkspaceChatOutboxSendMode send_mode = WorkspaceChatOutboxSendMode::Queue;
    std::optional<std::string> expected_active_run_id;
    WorkspaceChatOutboxSource source = WorkspaceChatOutboxSource::Queue;

    bool operator==(const WorkspaceChatOutboxSubmitRequest&) const = default;

    // The new queued entry of a validated request with the selection the
    // submission chose. Ids and texts move unchanged (the list normalisation
    // trims the ids); the client's times are kept.
    WorkspaceChatOutboxEntry into_entry(std::optional<tovalo::runtime::SessionChatSettingsPair> selection_snapshot) &&;
};

struct WorkspaceChatOutboxStopAndSendNowRequest {
    std::string session_id;
    std::string queue_id;
    std::string operation_id;
    std::string expected_run_id;
    std::string expected_thread_id;
    std::string expected_turn_id;

    bool operator==(const WorkspaceChatOutboxStopAndSendNowRequest&) const = default;
};

struct WorkspaceChatOutboxReceipt {
    std::string queue_id;
    std::string operation_id;

    bool operator==(const WorkspaceChatOutboxReceipt&) const = default;
};

struct WorkspaceChatOutboxSubmitResult {
    std::vector<WorkspaceChatOutboxEntry> entries;  // in outbox order
    WorkspaceChatOutboxReceipt receipt;

    bool operator==(const WorkspaceChatOutboxSubmitResult&) const = default;
};

struct WorkspaceChatOutboxCommandResult {
    std::vector<WorkspaceChatOutboxEntry> entries;  // in outbox order
    WorkspaceChatOutboxOutcome outcome = WorkspaceChatOutboxOutcome::Idle;
    std::optional<contracts::ChatSendResult> accepted_operation;

    bool operator==(const WorkspaceChatOutboxCommandResult&) const = default;

    // Replaces the accepted operation (none removes an earlier one).
    WorkspaceChatOutboxCommandResult with_accepted_operation(
        std::optional<contracts::ChatSendResult> accepted) &&;
};

// The object form, or an array of the sixteen values in declared order whose
// last value ("source") may be left out. Errors name the missing, undeclared or
// mistyped key, or the refused enumeration value.
Result<WorkspaceChatOutboxSubmitRequest> read_workspace_chat_outbox_submit_request(const nlohmann::json& value);
// Six required non-null texts, as an object or an array of exactly six.
Result<WorkspaceChatOutboxStopAndSendNowRequest> read_workspace_chat_outbox_stop_and_send_now_request(
    const nlohmann::json& value);

std::string to_json_text(const WorkspaceChatOutboxReceipt& receipt);
nlohmann::json to_json_value(const WorkspaceChatOutboxReceipt& receipt);
std::string to_json_text(const WorkspaceChatOutboxSubmitResult& result);
nlohmann::json to_json_value(const WorkspaceChatOutboxSubmitResult& result);
std::string to_json_text(const WorkspaceChatOutboxCommandResult& result);
nlohmann::json to_json_value(const WorkspaceChatOutboxCommandResult& result);

} // namespace tovalo::chat::outbox::model::records

/*
 * Turns one JSON value at a time into a typed member of a params record. The decoder passes
 * read_field a value with its index in the record's kFields, so the cases here and the order of
 * the header's tables must agree. TRY ends a read at the first value its reader refuses, and the
 * error becomes the result. Little beyond the type is settled here: whether an id is blank is
 * judged later, as handle_improve_text does for appSessionId. The nested "sessions" array runs the
 * same decoding again for its elements.
 */
#include "remote_api/handlers/run/params.hpp"

#include "platform/json/json.hpp"

namespace tovalo::remote_api::handlers::run {

namespace {

using platform::json::Json;
using platform::json::read_string;
using platform::json::read_u32;
using platform::json::read_u64;

// Two outcomes stay apart: an error refuses the request, while a successful empty optional leaves
// the record without an anchor.
Result<std::optional<ChatLoadAnchor>> read_anchor(const Json& value) {
    return chat::presentation::messages::anchor::read_optional_load_anchor(value);
}

// Element reader for "sessions": each element is decoded as a record of its own, under its own
// name, field table and unknown-key rule.
Result<ChatReconcileSessionRpcParams> read_target(const Json& value) {
    ChatReconcileSessionRpcParams target;
    // The lambda fills target by reference, and target outlives the call. A failed field leaves
    // through TRY, so a half-filled target is not returned.
    TRY(params::detail::decode_fields(
        value, ChatReconcileSessionRpcParams::kRecordName, std::span<const ParamField>(ChatReconcileSessionRpcParams::kFields),
        ChatReconcileSessionRpcParams::kDenyUnknownFields,
        [&target](std::size_t index, const Json& field) { return target.read_field(index, field); }));
    return target;
}

} // namespace

Result<void> ChatLoadRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: app_session_id = TRY(read_string(value)); break;
        case 1: project_directory = TRY(read_string(value)); break;
        case 2: page_size = TRY(read_u32(value)); break;
        // Takes index 3, the last entry of kFields. A fifth field needs a case of its own, or its
        // value would be read as an anchor.
        default: anchor = TRY(read_anchor(value)); break;
    }
    return {};
}

Result<void> ChatLoadPageBeforeRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: app_session_id = TRY(read_string(value)); break;
        case 1: project_directory = TRY(read_string(value)); break;
        case 2: page_size = TRY(read_u32(value)); break;
        // The cursor and the boundary token are both strings, so exchanging indexes 3 and 4 would
        // compile and silently swap them.
        case 3: before_cursor = TRY(read_string(value)); break;
        default: expected_boundary_token = TRY(read_string(value)); break;
    }
    return {};
}

Result<void> ChatThreadLoadRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: app_session_id = TRY(read_string(value)); break;
        case 1: project_directory = TRY(read_string(value)); break;
        // threadId at 2 moves pageSize to 3 and the anchor to 4, one later than in
        // ChatLoadRpcParams.
        case 2: thread_id = TRY(read_string(value)); break;
        case 3: page_size = TRY(read_u32(value)); break;
        default: anchor = TRY(read_anchor(value)); break;
    }
    return {};
}

Result<void> ChatThreadLoadPageBeforeRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: app_session_id = TRY(read_string(value)); break;
        case 1: project_directory = TRY(read_string(value)); break;
        case 2: thread_id = TRY(read_string(value)); break;
        case 3: page_size = TRY(read_u32(value)); break;
        // The cursor is index 4 here, not 3 as in ChatLoadPageBeforeRpcParams, and the token falls
        // to default as 5.
        case 4: before_cursor = TRY(read_string(value)); break;
        default: expected_boundary_token = TRY(read_string(value)); break;
    }
    return {};
}

Result<void> ChatReconcileSessionRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) app_session_id = TRY(read_string(value));
    else thread_id = TRY(read_string(value));
    return {};
}

Result<void> ChatReconcileSessionsRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: project_directory = TRY(read_string(value)); break;
        case 1: page_size = TRY(read_u32(value)); break;
        // The member is assigned after the whole array has been read, so an error leaves sessions
        // as it was.
        default: sessions = TRY(platform::json::read_array(value, read_target)); break;
    }
    return {};
}

Result<void> ChatExistingSessionsRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: agent = TRY(runtime::read_chat_agent(value)); break;
        case 1: project_directory = TRY(read_string(value)); break;
        // Read as 64 bits to match its member; the timeline loads read their page size as 32 bits.
        case 2: page_size = TRY(read_u64(value)); break;
        default: cursor = TRY(read_string(value)); break;
    }
    return {};
}

Result<void> ChatPreviewExistingSessionRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: agent = TRY(runtime::read_chat_agent(value)); break;
        case 1: project_directory = TRY(read_string(value)); break;
        case 2: conversation_id = TRY(read_string(value)); break;
        // Index 3 is a number here, but the cursor string in ChatExistingSessionsRpcParams.
        default: page_size = TRY(read_u32(value)); break;
    }
    return {};
}

Result<void> ChatAgentThreadsRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) app_session_ids = TRY(platform::json::read_array(value, read_string));
    else project_directory = TRY(read_string(value));
    return {};
}

// The index is unnamed because kFields has one entry, so 0 is the sole index. A second field would
// need the parameter and a branch on it.
Result<void> ChatModelOptionsRpcParams::read_field(std::size_t, const Json& value) {
    app_session_id = TRY(read_string(value));
    return {};
}

Result<void> ChatContextUsageRpcParams::read_field(std::size_t, const Json& value) {
    app_session_id = TRY(read_string(value));
    return {};
}

Result<void> WebPageMarkdownPreviewRpcParams::read_field(std::size_t, const Json& value) {
    url = TRY(read_string(value));
    return {};
}

// Stored as received. The lookup trims its own copy, so handle_run_delete answers with the
// untrimmed id.
Result<void> RunIdRpcParams::read_field(std::size_t, const Json& value) {
    run_id = TRY(read_string(value));
    return {};
}

Result<void> RunCancelRpcParams::read_field(std::size_t index, const Json& value) {
    // A blank reason passes this step; handle_run_cancel drops it later through
    // optional_non_blank.
    if (index == 0) run_id = TRY(read_string(value));
    else reason = TRY(read_string(value));
    return {};
}

Result<void> RunListRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: session_id = TRY(read_string(value)); break;
        case 1: project_directory = TRY(read_string(value)); break;
        // An empty array still engages the optional. The filter then has no element that could
        // match, whereas an absent filter admits.
        case 2: status_filter = TRY(platform::json::read_array(value, read_string)); break;
        case 3: task_type_filter = TRY(platform::json::read_array(value, read_string)); break;
        // Signed, so the type itself does not rule out zero or negative page numbers; read_field
        // adds no range check.
        case 4: page = TRY(platform::json::read_i64(value)); break;
        case 5: page_size = TRY(platform::json::read_i64(value)); break;
        case 6: bypass_cache = TRY(platform::json::read_bool(value)); break;
        default: include_content = TRY(platform::json::read_bool(value)); break;
    }
    return {};
}

Result<void> ChatOutboxSessionRpcParams::read_field(std::size_t, const Json& value) {
    app_session_id = TRY(read_string(value));
    return {};
}

Result<void> ChatOutboxRemoveRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) app_session_id = TRY(read_string(value));
    else queue_id = TRY(read_string(value));
    return {};
}

Result<void> ChatOutboxReorderRpcParams::read_field(std::size_t index, const Json& value) {
    // The ids are taken as a list of strings; whether they match the queue is not checked at this
    // step.
    if (index == 0) app_session_id = TRY(read_string(value));
    else ordered_queue_ids = TRY(platform::json::read_array(value, read_string));
    return {};
}

Result<void> ChatCommandOutputReadRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: app_session_id = TRY(read_string(value)); break;
        case 1: source = TRY(chat::contracts::read_command_output_read_source(value)); break;
        case 2: offset = TRY(read_u64(value)); break;
        default: max_bytes = TRY(read_u64(value)); break;
    }
    return {};
}

Result<void> ChatResolveApprovalRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        // The request id has a reader of its own, while indexes 1 to 3 are plain strings: their
        // order must follow threadId, turnId, itemId, as a swap would still compile.
        case 0: request_id = TRY(chat::approvals::models::read_request_id(value)); break;
        case 1: thread_id = TRY(read_string(value)); break;
        case 2: turn_id = TRY(read_string(value)); break;
        case 3: item_id = TRY(read_string(value)); break;
        default: decision = TRY(chat::approvals::models::read_decision(value)); break;
    }
    return {};
}

Result<void> ImproveTextRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: app_session_id = TRY(read_string(value)); break;
        // Neither trimmed nor checked for blankness, which keeps the text exactly as received for
        // the improvement.
        case 1: text = TRY(read_string(value)); break;
        default: mode = TRY(commands::text::read_text_improvement_mode(value)); break;
    }
    return {};
}

} // namespace tovalo::remote_api::handlers::run

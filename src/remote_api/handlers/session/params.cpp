/*
 * Fills the params records one field at a time. Each read_field gets a position and a JSON value,
 * converts the value to the member's type and stores it; a failed conversion returns its error
 * through TRY before the member is assigned. The position counts along the record's own kFields,
 * so a branch here and an entry there must change together. Records with a single field ignore the
 * position. In the others the last branch takes every remaining position, so a field appended to
 * kFields needs its own branch, or its value lands in the previous last member.
 */
#include "remote_api/handlers/session/params.hpp"

#include "platform/json/json.hpp"

namespace tovalo::remote_api::handlers::session {

namespace {

using platform::json::Json;
using platform::json::read_string;

// One Result covers the whole list, so a caller gets either all the strings or an error, not a
// partial list.
Result<std::vector<std::string>> read_strings(const Json& value) {
    return platform::json::read_array(value, read_string);
}

} // namespace

Result<void> SessionIdRpcParams::read_field(std::size_t, const Json& value) {
    session_id = TRY(read_string(value));
    return {};
}

Result<void> SessionActiveRpcParams::read_field(std::size_t, const Json& value) {
    project_directory = TRY(read_string(value));
    return {};
}

Result<void> SessionListRpcParams::read_field(std::size_t index, const Json& value) {
    // For the array ["/p", 20, 40] position 0 sets the directory, 1 the limit 20 and 2 the offset
    // 40.
    switch (index) {
        case 0: project_directory = TRY(read_string(value)); break;
        case 1: limit = TRY(platform::json::read_u32(value)); break;
        default: offset = TRY(platform::json::read_u32(value)); break;
    }
    return {};
}

Result<void> SessionRecentRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) {
        limit = TRY(platform::json::read_u32(value));
    } else {
        offset = TRY(platform::json::read_u32(value));
    }
    return {};
}

Result<void> SessionProjectOrderRpcParams::read_field(std::size_t, const Json& value) {
    project_directories = TRY(read_strings(value));
    return {};
}

Result<void> SessionProjectSessionsOrderRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) {
        project_directory = TRY(read_string(value));
    } else {
        session_ids = TRY(read_strings(value));
    }
    return {};
}

Result<void> SessionDuplicateRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) {
        source_session_id = TRY(read_string(value));
    } else {
        new_name = TRY(read_string(value));
    }
    return {};
}

Result<void> SessionUpdateRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) {
        session_id = TRY(read_string(value));
    } else {
        // The nested object is left to the patch's own reader; its error comes back as this
        // field's error.
        update_data = TRY(commands::project::sessions::patch::patch_models::read_session_update_patch(value));
    }
    return {};
}

Result<void> RecoverMissingWorkspacesRpcParams::read_field(std::size_t, const Json& value) {
    project_root_directory = TRY(read_string(value));
    return {};
}

Result<void> HistoryStateGetRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: session_id = TRY(read_string(value)); break;
        case 1: summary_only = TRY(platform::json::read_bool(value)); break;
        default: max_entries = TRY(platform::json::read_i64(value)); break;
    }
    return {};
}

Result<void> HistoryStateSyncRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
        case 0: session_id = TRY(read_string(value)); break;
        // The whole state is parsed before the assignment, so a malformed one leaves the member at
        // its default.
        case 1: state = TRY(models::read_task_history_state(value)); break;
        default: expected_version = TRY(platform::json::read_i64(value)); break;
    }
    return {};
}

Result<void> HistoryStateMergeRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) {
        session_id = TRY(read_string(value));
    } else {
        remote_state = TRY(models::read_task_history_state(value));
    }
    return {};
}

} // namespace tovalo::remote_api::handlers::session

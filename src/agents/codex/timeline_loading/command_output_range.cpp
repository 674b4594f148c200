/*
 * Checks the app-server's JSON answer to a command output range request and converts it into the
 * chat contract's result. The answer must first name the item that was asked for; only then are
 * its numbers, completion flag and data read. A missing or wrongly typed field gives an external
 * service error instead of a default value.
 */
#include "agents/codex/timeline_loading/command_output_range.hpp"

#include "agents/codex/app_server/json_members.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::timeline_loading::command_output_range {

namespace members = app_server::json_members;

namespace {

// An absent key and a value that does not read as an unsigned 64-bit number both come back empty;
// callers decide what that means.
std::optional<std::uint64_t> output_range_u64(const nlohmann::json& answer, const char* key) {
    const nlohmann::json* value = members::member(answer, key);
    if (value == nullptr) return std::nullopt;
    auto read = platform::json::read_u64(*value);
    return read ? std::optional<std::uint64_t>(*read) : std::nullopt;
}

Result<std::uint64_t> required_output_range_u64(const nlohmann::json& answer, const char* key) {
    if (auto value = output_range_u64(answer, key)) return *value;
    return Err(AppError::external_service_error(fmt::format("Codex returned invalid {}", key)));
}

// A missing or non-string member counts as a mismatch.
bool output_range_text_is(const nlohmann::json& answer, const char* key, const std::string& expected) {
    const std::string* text = members::string_member(answer, key);
    return text != nullptr && *text == expected;
}

} // namespace

Result<std::uint64_t> required_output_u64(const nlohmann::json& answer) {
    return required_output_range_u64(answer, "availableBytes");
}

Result<chat::contracts::CommandOutputRangeResult> protocol_command_output_range_result(
    nlohmann::json answer, const std::string& thread_id, const std::string& turn_id, const std::string& item_id,
    std::uint64_t expected_updated_at_ordinal) {
    // Guards against attaching output to the wrong item or to an older state of it. If ordinal 7
    // is expected, an answer with 6 is refused, and so is one with no ordinal, because an empty
    // optional never equals 7.
    if (!output_range_text_is(answer, "threadId", thread_id) || !output_range_text_is(answer, "turnId", turn_id) ||
        !output_range_text_is(answer, "itemId", item_id) ||
        output_range_u64(answer, "updatedAtOrdinal") != std::optional<std::uint64_t>(expected_updated_at_ordinal)) {
        return Err(AppError::external_service_error("Codex returned command output for a different item"));
    }
    chat::contracts::CommandOutputRangeResult result;
    result.source.source =
        chat::contracts::ProtocolOutputSource{thread_id, turn_id, item_id, expected_updated_at_ordinal};
    // Read in order, so the error names the first bad field of the three.
    result.offset = TRY(required_output_range_u64(answer, "offset"));
    result.next_offset = TRY(required_output_range_u64(answer, "nextOffset"));
    result.available_bytes = TRY(required_output_u64(answer));
    const nlohmann::json* complete = members::member(answer, "capturedComplete");
    if (complete == nullptr || !complete->is_boolean()) {
        return Err(AppError::external_service_error("Codex returned invalid capturedComplete"));
    }
    result.complete = complete->get<bool>();
    // Looked up on the mutable answer so that the text, which may be large, can be moved out
    // instead of copied. It stays Base64; nothing here decodes or validates it.
    auto data = answer.find("dataBase64");
    if (data == answer.end() || !data->is_string()) {
        return Err(AppError::external_service_error("Codex returned invalid dataBase64"));
    }
    result.data_base64 = std::move(data->get_ref<std::string&>());
    return result;
}

} // namespace tovalo::agents::codex::timeline_loading::command_output_range

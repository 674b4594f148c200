/*
 * Converts approval ids and decisions between JSON and their C++ values, and builds the text key
 * of a request. An id is either text or an integer, and that difference is kept in its JSON, block
 * id and hash, though not in its plain string form.
 */
#include "chat/approvals/models.hpp"

#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace tovalo::chat::approvals::models {

namespace json = platform::json;

namespace {

// A name's position is its enum value: wire_name indexes with the enum and read_decision casts the
// index back, so both orders must change together.
constexpr std::array<std::string_view, 5> kDecisionNames{"accept", "acceptForSession", "acceptBroadly", "decline",
                                                         "cancel"};

// The size counts bytes, not characters. It marks where the text ends, so a colon inside an id
// cannot blur two fields.
void append_length_prefixed(std::string& out, std::string_view text) {
    out += fmt::format("{}:", text.size());
    out += text;
}

} // namespace

std::expected<ChatApprovalRequestId, std::string> ChatApprovalRequestId::from_json_value(const nlohmann::json& value) {
    if (value.is_string()) return text(value.get<std::string>());
    // Must come before the is_number_integer test, which is also true for unsigned values:
    // 9223372036854775808 would get through there and no longer fit the signed type.
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(std::string("request id must be a signed 64-bit integer"));
        }
        return integer(static_cast<std::int64_t>(raw));
    }
    if (value.is_number_integer()) return integer(value.get<std::int64_t>());
    if (value.is_number()) return std::unexpected(std::string("request id must be a signed 64-bit integer"));
    return std::unexpected(std::string("request id must be a string or integer"));
}

std::string ChatApprovalRequestId::to_string() const {
    if (const auto* text = as_text()) return *text;
    return fmt::format("{}", *as_integer());
}

nlohmann::json ChatApprovalRequestId::to_json() const {
    if (const auto* text = as_text()) return *text;
    return *as_integer();
}

Result<ChatApprovalRequestId> read_request_id(const nlohmann::json& value) {
    if (value.is_string() || value.is_number_integer()) {
        auto id = ChatApprovalRequestId::from_json_value(value);
        if (id) return std::move(*id);
    }
    // Fractions, even 1.0, and integers out of range end here too; the more specific text from
    // from_json_value is dropped.
    return Err(AppError::json_error("data did not match any variant of untagged enum ChatApprovalRequestId"));
}

std::string_view wire_name(ChatApprovalDecision decision) { return kDecisionNames[static_cast<std::size_t>(decision)]; }

Result<ChatApprovalDecision> read_decision(const nlohmann::json& value) {
    auto index = permissions::read_unit_variant(value, kDecisionNames);
    if (!index) return Err(std::move(index).error());
    return static_cast<ChatApprovalDecision>(*index);
}

// Text id "a:1" with thread "t1", turn "u1" and item "i1" gives
// "approval:string:3:a:1:2:t12:u12:i1"; integer id 7 gives "approval:integer:7:2:t12:u12:i1". The
// tag keeps text "7" apart from integer 7.
std::string ChatApprovalRequest::block_id() const {
    std::string out = "approval:";
    if (const auto* text = request_id.as_text()) {
        out += "string:";
        append_length_prefixed(out, *text);
    } else {
        out += fmt::format("integer:{}", *request_id.as_integer());
    }
    out += ':';
    append_length_prefixed(out, thread_id);
    append_length_prefixed(out, turn_id);
    append_length_prefixed(out, item_id);
    return out;
}

} // namespace tovalo::chat::approvals::models

std::size_t std::hash<tovalo::chat::approvals::models::ChatApprovalRequestId>::operator()(
    const tovalo::chat::approvals::models::ChatApprovalRequestId& id) const noexcept {
    // The variant index takes part, so a text and an integer with the same
    // digits land apart.
    if (const auto* text = id.as_text()) return std::hash<std::string>{}(*text) ^ 0x9e3779b97f4a7c15ULL;
    return std::hash<std::int64_t>{}(*id.as_integer());
}

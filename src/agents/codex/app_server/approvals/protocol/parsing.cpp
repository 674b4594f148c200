/*
 * Turns a server message into one of three outcomes: not an approval, a malformed approval with an
 * error text, or a filled request. The method name decides first whether the message is an
 * approval at all; after that each failure is reported as malformed. The field readers return
 * either a value or an error text, and the main function leaves at the first error, so the order
 * of its reads decides which text the server sees. Decisions are read near the end, and the raw
 * params are kept with the request for building the answer.
 */
#include "agents/codex/app_server/approvals/protocol/parsing.hpp"

#include "agents/codex/app_server/approvals/protocol/decisions.hpp"
#include "agents/codex/app_server/approvals/resolution.hpp"
#include "agents/codex/app_server/json_members.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace tovalo::agents::codex::app_server::approvals::protocol::parsing {

using json = nlohmann::json;
using chat::approvals::models::ChatApprovalRequestId;
using chat::presentation::ChatTimelineApprovalKind;
using json_members::member;

namespace {

// Whole seconds and the remainder are converted apart and the part below a millisecond is cut off:
// 1.234567890 s gives 1 * 1000 + 234567890 / 1000000 = 1234.
std::int64_t wall_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return seconds.count() * 1000 + nanos.count() / 1'000'000;
}

} // namespace

// Missing, non-string and blank values share one error. The result is trimmed, so " t1 " is stored
// as "t1", and later id comparisons use the trimmed form.
FieldResult<std::string> required_non_empty_string(const json& params, const char* key) {
    const std::string* text = json_members::string_member(params, key);
    if (!text || utils::text::is_blank(*text)) {
        return std::unexpected(fmt::format("approval request {} must be a non-empty string", key));
    }
    return std::string(utils::text::trim(*text));
}

// Unlike the required reader this one neither trims nor rejects blanks: an empty string comes back
// as a present, empty value, distinct from missing or null.
FieldResult<std::optional<std::string>> optional_string(const json& params, const char* key) {
    const json* value = member(params, key);
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return std::unexpected(fmt::format("approval request {} must be a string or null", key));
    return std::optional<std::string>(value->get<std::string>());
}

// Reads one member of "networkApprovalContext". Each call checks the context again, so either
// nested field can be read on its own.
FieldResult<std::optional<std::string>> optional_nested_string(const json& params, const char* inner_key) {
    const json* context = member(params, "networkApprovalContext");
    if (!context || context->is_null()) return std::optional<std::string>();
    if (!context->is_object()) {
        return std::unexpected(std::string("approval request networkApprovalContext must be an object or null"));
    }
    // Null is accepted for the context as a whole but not for the member inside it, where it fails
    // the string check below.
    const json* value = member(*context, inner_key);
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) {
        return std::unexpected(fmt::format("approval request networkApprovalContext.{} must be a string", inner_key));
    }
    return std::optional<std::string>(value->get<std::string>());
}

FieldResult<std::int64_t> approval_started_at_ms(const json& params) {
    const json* value = member(params, "startedAtMs");
    if (!value || value->is_null()) return wall_clock_ms();
    // A value that is present but not usable as an integer is an error; the clock stands in only
    // for a missing or null one.
    if (auto ms = json_members::exact_i64(*value)) return *ms;
    return std::unexpected(std::string("approval request startedAtMs must be an integer or null"));
}

// `key` serves only the error text, so that the two callers' failures can be told apart.
FieldResult<chat::approvals::permissions::ChatApprovalPermissions> permission_profile(const json& value,
                                                                                      std::string_view key) {
    auto profile = chat::approvals::permissions::read_permissions(value);
    if (!profile) {
        return std::unexpected(
            fmt::format("approval request {} is not a permission profile: {}", key, profile.error().detail()));
    }
    return std::move(*profile);
}

ApprovalRequestParse parse_approval_request(const json& message) {
    const std::string* method = json_members::string_member(message, "method");
    // Up to the method check nothing counts as malformed: a message without a known approval
    // method is left for others to handle, even if it has no id.
    if (!method) return NoApprovalRequest{};
    const auto kind = chat::presentation::approval_kind_for_method(*method);
    if (!kind) return NoApprovalRequest{};

// The first failing reader's text is the outcome.
#define APPROVAL_FIELD(expr)                                                                \
    ({                                                                                      \
        auto approval_field_ = (expr);                                                      \
        if (!approval_field_) return MalformedApprovalRequest{std::move(approval_field_).error()}; \
        std::move(approval_field_).value();                                                 \
    })

    const json* id = member(message, "id");
    if (!id) return MalformedApprovalRequest{"approval request is missing id"};
    ChatApprovalRequest request;
    // APPROVAL_FIELD is a GNU statement expression: the `return` inside it leaves
    // parse_approval_request itself, dropping the half-filled request, and on success the
    // expression yields the moved value.
    request.request_id = APPROVAL_FIELD(ChatApprovalRequestId::from_json_value(*id));
    request.kind = *kind;
    const json* params = member(message, "params");
    if (!params || !params->is_object()) return MalformedApprovalRequest{"approval request params must be an object"};

    // A permissions request must state both its profile and its working directory; for the other
    // kinds each may be missing or null.
    if (*kind == ChatTimelineApprovalKind::Permissions) {
        const json* permissions = member(*params, "permissions");
        if (!permissions || !permissions->is_object()) {
            return MalformedApprovalRequest{"approval request permissions must be an object"};
        }
        request.permissions = APPROVAL_FIELD(permission_profile(*permissions, "permissions"));
        request.cwd = APPROVAL_FIELD(required_non_empty_string(*params, "cwd"));
    } else {
        const json* extra = member(*params, "additionalPermissions");
        if (extra && !extra->is_null()) {
            if (!extra->is_object()) {
                return MalformedApprovalRequest{"approval request additionalPermissions must be an object or null"};
            }
            // Without extra permissions this assignment is skipped and the field keeps its
            // default.
            request.permissions = APPROVAL_FIELD(permission_profile(*extra, "additionalPermissions"));
        }
        request.cwd = APPROVAL_FIELD(optional_string(*params, "cwd"));
    }
    // These three ids are required for each kind, since a resolution is later compared with all of
    // them.
    request.thread_id = APPROVAL_FIELD(required_non_empty_string(*params, "threadId"));
    request.turn_id = APPROVAL_FIELD(required_non_empty_string(*params, "turnId"));
    request.item_id = APPROVAL_FIELD(required_non_empty_string(*params, "itemId"));
    request.started_at_ms = APPROVAL_FIELD(approval_started_at_ms(*params));
    request.approval_id = APPROVAL_FIELD(optional_string(*params, "approvalId"));
    request.environment_id = APPROVAL_FIELD(optional_string(*params, "environmentId"));
    request.reason = APPROVAL_FIELD(optional_string(*params, "reason"));
    request.command = APPROVAL_FIELD(optional_string(*params, "command"));
    request.network_host = APPROVAL_FIELD(optional_nested_string(*params, "host"));
    request.network_protocol = APPROVAL_FIELD(optional_nested_string(*params, "protocol"));
    request.grant_root = APPROVAL_FIELD(optional_string(*params, "grantRoot"));
    // Only a command request can fail here, because the other kinds have fixed lists that don't
    // depend on the params.
    request.available_decisions = APPROVAL_FIELD(decisions::parse_available_decisions(*params, *kind));
#undef APPROVAL_FIELD
    request.broad_access_rule = resolution::codex_broad_access(*kind, *params);
    // The whole params object is copied because approval_response goes back to it for the
    // requested permissions and for the structured broad decision.
    request.params = *params;
    return request;
}

} // namespace tovalo::agents::codex::app_server::approvals::protocol::parsing

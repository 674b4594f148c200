/*
 * Writes the user, device, health and vocabulary records as JSON, and reads user, token, prompt
 * and device records from it. Each written record has one build template, used with ordered_json
 * for text, where keys keep the order of assignment, and with plain json, which sorts them, for
 * values. Readers open the value as an object and take the fields in turn; the first failing TRY
 * returns its error, so a caller never gets a half-filled record. The text readers pass the
 * matching value reader to pj::read_text. No state is shared between calls.
 */
#include "runtime/user_records.hpp"

#include "platform/json/json.hpp"

namespace tovalo::runtime {

namespace pj = platform::json;

namespace {

// The key names must match those in read_frontend_user, or a written user can't be read back. The
// order of the assignments is the key order of the text form.
template <class J>
J build(const FrontendUser& u) {
    J out = J::object();
    out["id"] = u.id;
    out["email"] = u.email;
    out["name"] = pj::nullable<J>(u.name);
    out["role"] = u.role;
    out["authProvider"] = pj::nullable<J>(u.auth_provider);
    return out;
}

// read_device_settings reads this same key, so the two change together.
template <class J>
J build(const DeviceSettings& s) {
    J out = J::object();
    out["allowRemoteAccess"] = s.allow_remote_access;
    return out;
}

// Free-form members are copied as they are (converted between the two JSON types).
template <class J>
J free_form(const std::shared_ptr<const nlohmann::json>& value) {
    // A null pointer and a pointer to a JSON null both come out as null. Object keys inside the
    // document stay sorted even in ordered output, because the source type already sorts them.
    return value ? J(*value) : J(nullptr);
}

// Both output types come from this one list, so a new member added here appears in the text and in
// the value alike.
template <class J>
J build(const DatabaseHealthData& h) {
    J out = J::object();
    out["status"] = h.status;
    out["fileExists"] = h.file_exists;
    // A known size of 0 is written as 0; only an absent size becomes null.
    out["fileSize"] = pj::nullable<J>(h.file_size);
    out["filePermissions"] = pj::nullable<J>(h.file_permissions);
    out["setupSuccess"] = h.setup_success;
    out["integrityStatus"] = pj::nullable<J>(h.integrity_status);
    out["integrityDetails"] = free_form<J>(h.integrity_details);
    out["recoveryMode"] = h.recovery_mode;
    out["needsRepair"] = h.needs_repair;
    out["error"] = pj::nullable<J>(h.error);
    out["errorCategory"] = pj::nullable<J>(h.error_category);
    out["errorSeverity"] = pj::nullable<J>(h.error_severity);
    out["details"] = free_form<J>(h.details);
    out["lastModified"] = pj::nullable<J>(h.last_modified);
    return out;
}

// The two times are written as plain integers, unconverted.
template <class J>
J build(const PersonalVocabulary& v) {
    J out = J::object();
    out["content"] = v.content;
    out["createdAt"] = v.created_at;
    out["updatedAt"] = v.updated_at;
    out["projectDirectory"] = pj::nullable<J>(v.project_directory);
    return out;
}

} // namespace

// Goes through the ordered form, so the text starts with "id" and ends with "authProvider"; the
// sorted form would put "authProvider" first.
std::string to_json_text(const FrontendUser& user) { return pj::dump(to_ordered_json(user)); }
std::string to_json_text(const std::optional<FrontendUser>& user) { return pj::dump(to_ordered_json(user)); }
nlohmann::json to_json_value(const FrontendUser& user) { return build<nlohmann::json>(user); }
nlohmann::ordered_json to_ordered_json(const FrontendUser& user) { return build<nlohmann::ordered_json>(user); }
nlohmann::ordered_json to_ordered_json(const std::optional<FrontendUser>& user) {
    // The null result is what makes the optional overload of to_json_text give the text "null".
    return user ? to_ordered_json(*user) : nlohmann::ordered_json(nullptr);
}

// The name and provider are read as optional strings; a failure on any field ends the read with
// that field's error.
Result<FrontendUser> read_frontend_user(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct FrontendUser"));
    FrontendUser u;
    u.id = TRY(r.string("id"));
    u.email = TRY(r.string("email"));
    u.name = TRY(r.optional_string("name"));
    u.role = TRY(r.string("role"));
    u.auth_provider = TRY(r.optional_string("authProvider"));
    return u;
}

Result<FrontendUser> read_frontend_user_text(std::string_view text) { return pj::read_text(text, read_frontend_user); }

Result<std::optional<FrontendUser>> read_optional_frontend_user(const nlohmann::json& value) {
    // Null has to be caught first, since read_frontend_user opens its argument as an object. Any
    // other value must pass as a full user, so a malformed user is an error and not "none".
    if (value.is_null()) return std::nullopt;
    return TRY(read_frontend_user(value));
}

Result<AuthDataResponse> read_auth_data_response(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct AuthDataResponse"));
    AuthDataResponse a;
    // The nested user is read by the same function as a standalone one, so a bad user fails the
    // whole answer.
    a.user = TRY(r.field("user", read_frontend_user));
    a.token = TRY(r.string("token"));
    a.token_type = TRY(r.string("tokenType"));
    // Taken as sent: zero and negative numbers are not rejected here.
    a.expires_in = TRY(r.i64("expiresIn"));
    return a;
}

Result<AuthDataResponse> read_auth_data_response_text(std::string_view text) {
    return pj::read_text(text, read_auth_data_response);
}

// Of these fields only the description is read as optional. The two times are stored as they come,
// with no check of their order or range.
Result<DefaultSystemPrompt> read_default_system_prompt(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct DefaultSystemPrompt"));
    DefaultSystemPrompt p;
    p.id = TRY(r.string("id"));
    p.task_type = TRY(r.string("taskType"));
    p.system_prompt = TRY(r.string("systemPrompt"));
    p.description = TRY(r.optional_string("description"));
    p.version = TRY(r.string("version"));
    p.created_at = TRY(r.i64("createdAt"));
    p.updated_at = TRY(r.i64("updatedAt"));
    return p;
}

Result<DefaultSystemPrompt> read_default_system_prompt_text(std::string_view text) {
    return pj::read_text(text, read_default_system_prompt);
}

// Calls build directly, as these settings have no to_ordered_json overload.
std::string to_json_text(const DeviceSettings& settings) { return pj::dump(build<nlohmann::ordered_json>(settings)); }
nlohmann::json to_json_value(const DeviceSettings& settings) { return build<nlohmann::json>(settings); }

Result<DeviceSettings> read_device_settings(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct DeviceSettings"));
    DeviceSettings s;
    s.allow_remote_access = TRY(r.boolean("allowRemoteAccess"));
    return s;
}

Result<DeviceSettings> read_device_settings_text(std::string_view text) {
    return pj::read_text(text, read_device_settings);
}

std::string to_json_text(const DatabaseHealthData& health) { return pj::dump(to_ordered_json(health)); }
nlohmann::json to_json_value(const DatabaseHealthData& health) { return build<nlohmann::json>(health); }
nlohmann::ordered_json to_ordered_json(const DatabaseHealthData& health) {
    return build<nlohmann::ordered_json>(health);
}

// The text has "updatedAt" before "projectDirectory", as assigned in build; the plain value below
// sorts "projectDirectory" first.
std::string to_json_text(const PersonalVocabulary& vocabulary) { return pj::dump(to_ordered_json(vocabulary)); }
nlohmann::json to_json_value(const PersonalVocabulary& vocabulary) { return build<nlohmann::json>(vocabulary); }
nlohmann::ordered_json to_ordered_json(const PersonalVocabulary& vocabulary) {
    return build<nlohmann::ordered_json>(vocabulary);
}

} // namespace tovalo::runtime

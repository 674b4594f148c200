/*
 * Converts the sign-in records between JSON text and structs: the poll answer is read, the other
 * records are written. The writers build ordered objects or plain text so that members come out in
 * the order of the statements, which makes reordering those lines a change of the output.
 */
#include "commands/auth/models.hpp"

#include "platform/json/json.hpp"

namespace tovalo::commands::auth::models {

namespace pj = platform::json;

Result<PollStatusResponse> read_poll_status_response(std::string_view body) {
    // The first member that fails to read ends the callback with its error, so a caller never sees
    // a half-filled record.
    return pj::read_text(body, [](const pj::Json& value) -> Result<PollStatusResponse> {
        const auto r = TRY(pj::ObjectReader::open(value, "struct PollStatusResponse"));
        PollStatusResponse response;
        response.status = TRY(r.string("status"));
        response.authorization_code = TRY(r.optional_string("authorizationCode"));
        response.csrf_token = TRY(r.optional_string("csrfToken"));
        return response;
    });
}

std::string to_json_text(const LoginPollResult& result) {
    pj::OrderedJson out = pj::OrderedJson::object();
    switch (result.status) {
    case LoginPollResult::Status::Pending: out["status"] = "pending"; break;
    case LoginPollResult::Status::SignedIn:
        out["status"] = "signedIn";
        // Only a signed-in result carries "user"; the other two states leave the member out
        // instead of sending null.
        out["user"] = runtime::to_ordered_json(result.user);
        break;
    case LoginPollResult::Status::Ended: out["status"] = "ended"; break;
    }
    return pj::dump(out);
}

std::string to_json_text(const FinalizeLoginRequest& request) {
    pj::OrderedJson out = pj::OrderedJson::object();
    out["auth0_id_token"] = request.auth0_id_token;
    out["auth0_refresh_token"] = pj::nullable(request.auth0_refresh_token);
    out["device_id"] = request.device_id;
    // The handoff is written whole or as null, and the key is there either way. Without a handoff
    // and a refresh token the body ends up like
    // {"auth0_id_token":"t","auth0_refresh_token":null,"device_id":"d","login_handoff":null}.
    if (request.login_handoff) {
        pj::OrderedJson handoff = pj::OrderedJson::object();
        handoff["polling_id"] = request.login_handoff->polling_id;
        handoff["csrf_token"] = request.login_handoff->csrf_token;
        out["login_handoff"] = std::move(handoff);
    } else {
        out["login_handoff"] = nullptr;
    }
    return pj::dump(out);
}

std::string_view to_wire(AuthSessionReconcileStatus status) {
    switch (status) {
    case AuthSessionReconcileStatus::Authenticated: return "authenticated";
    case AuthSessionReconcileStatus::Offline: return "offline";
    case AuthSessionReconcileStatus::SignedOut: return "signed_out";
    case AuthSessionReconcileStatus::Missing: return "missing";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new one is not handled.
    return "missing";
}

std::string to_json_text(const AuthSessionReconcileResponse& response) {
    // The snapshot has its own writer; the answer is put together around it
    // so that its key order stays as written.
    std::string out = "{\"status\":";
    // Dumping the string adds the quotes and escapes, which matters most for the free error text
    // below. A missing session without an error gives
    // {"status":"missing","session":null,"error":null}.
    out += pj::dump(pj::OrderedJson(std::string(to_wire(response.status))));
    out += ",\"session\":";
    out += response.session ? tovalo::auth::auth_session::to_json_text(*response.session) : "null";
    out += ",\"error\":";
    out += response.error ? pj::dump(pj::OrderedJson(*response.error)) : "null";
    out += "}";
    return out;
}

} // namespace tovalo::commands::auth::models

/*
 * Builds the answers WebKitGTK sends back to pages. A bridge message's reply object and script
 * context are kept alive in a heap-allocated PendingReply until send_reply has wrapped the JSON in
 * an ok/value or ok/error envelope, sent it and released everything. reply_now does this at once,
 * while responder_for lets the answer come later and posts it to the main thread. Scheme requests
 * are answered by finish_with_text, which keeps nothing.
 */
#include "platform/shell/gtk/bridge_replies.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::platform::shell::gtk {

// The text is copied into the GBytes, so the view need not outlive the call. Stream and response
// hold their own references, and the unrefs drop only ours.
void finish_with_text(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

std::string g_error_text(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The JSON text is spliced in unparsed, so it must be one valid value; an empty one with ok gives
// {"ok":true,"value":null}.
void send_reply(PendingReply* pending, bool ok, const std::string& json_text) {
    std::string answer = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    answer += json_text.empty() ? "null" : json_text;
    answer += '}';
    JSCValue* value = jsc_value_new_string(pending->context, answer.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
}

PendingReply* make_pending(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    return new PendingReply{reply, context};
}

void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const nlohmann::json& value) {
    // Invalid UTF-8 is replaced, where the default handler would throw.
    send_reply(make_pending(reply, context), ok,
               value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

IpcResponder responder_for(std::string command, WebKitScriptMessageReply* reply, JSCContext* context) {
    PendingReply* pending = make_pending(reply, context);
    return IpcResponder(command, [pending, command](IpcAnswer answer) {
        post_to_main_thread([pending, command, answer = std::move(answer)] {
            send_reply(pending, answer.ok, answer.json);
            // What a headless start-up check watches for: the page's calls get answers.
            LOG_DEBUG("tovalo::platform::shell::gtk", "Answered the page's call {} ({})", command,
                      answer.ok ? "ok" : "error");
        });
    });
}

} // namespace tovalo::platform::shell::gtk

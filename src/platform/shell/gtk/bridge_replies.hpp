// Answers of the GTK shell to the pages: replies to bridge messages (each
// answered exactly once, from the main thread) and short plain-text answers
// on custom schemes. Internal to platform/shell/gtk.
#pragma once

#include "platform/shell/shell.hpp"

#include <webkit/webkit.h>

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace tovalo::platform::shell::gtk {

// The reply channel of one bridge message; lives until its one answer was sent.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

PendingReply* make_pending(WebKitScriptMessageReply* reply, JSCContext* context);
// Sends {"ok":..,"value"|"error":..} and frees `pending`. Main thread only.
void send_reply(PendingReply* pending, bool ok, const std::string& json_text);
void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const nlohmann::json& value);
// A responder that answers the message from any thread (the answer is
// carried to the main thread).
IpcResponder responder_for(std::string command, WebKitScriptMessageReply* reply, JSCContext* context);

// A short plain-text answer on a custom scheme.
void finish_with_text(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view text);

// The error's message (or "unknown error"); frees the error.
std::string g_error_text(GError* error);

} // namespace tovalo::platform::shell::gtk

// The reply-style commands of the page: "get_reply_style_command" and
// "update_reply_style_command". The remote API's "system.updateReplyStyle"
// runs the same two bodies.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::agents::reply_style {

void register_reply_style_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::agents::reply_style

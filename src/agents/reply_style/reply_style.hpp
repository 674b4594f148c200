// The reply style the user chose for agents. Until the setting is stored, the
// placeholder answers the default.
#pragma once

namespace tovalo::agents::reply_style {

enum class ReplyStyle { Default, Ste };

ReplyStyle current();

} // namespace tovalo::agents::reply_style

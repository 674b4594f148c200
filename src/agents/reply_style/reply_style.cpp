#include "agents/reply_style/reply_style.hpp"

namespace tovalo::agents::reply_style {

ReplyStyle current() { return ReplyStyle::Default; }

} // namespace tovalo::agents::reply_style

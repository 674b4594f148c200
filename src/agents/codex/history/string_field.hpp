// The one reader of text members of Codex protocol objects (thread items,
// threads, turns): what the app-server sends as a string is taken as it is, an
// object as its JSON text, and nothing else counts as text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::history {

// The member `key` of `object`: a string unchanged (not trimmed, possibly
// empty), an object as its compact JSON text (keys in byte order); none for
// null, a boolean, a number, an array, a missing member or a non-object.
std::optional<std::string> string_field(const nlohmann::json& object, std::string_view key);

} // namespace tovalo::agents::codex::history

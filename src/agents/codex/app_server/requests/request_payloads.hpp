// Pieces of request payloads and replies that several requests share: the
// input of a turn and the thread id a thread request answers with.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::app_server::requests::request_payloads {

// The "input" of "turn/start": a copy of `items` when there are any (the text
// is then not sent), else one text item with the text and no text elements.
nlohmann::json request_input_items(const std::string& text, const std::vector<nlohmann::json>& items);

// The string at "thread" then "id" of a reply's result; `method` names the
// request in the error "{} returned no thread id".
Result<std::string> thread_id_from_response(const nlohmann::json& result, std::string_view method);

} // namespace tovalo::agents::codex::app_server::requests::request_payloads

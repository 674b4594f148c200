// A chat message as the app-server takes it: a list of input items, images
// by path and everything else folded into one text; and the input digest of
// a turn request, by which a turn is recognised as started from the same chat
// input as a stored send operation. Pure: no I/O, no locks.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::app_server::types::turn_requests {
struct CodexAppServerTurnRequest;
}

namespace tovalo::agents::codex::turns::send::input_items {

// True when the text after the last dot of the whole path (folders included)
// is, in ASCII lower case, "png", "jpg", "gif", "jpeg" or "webp".
bool is_codex_prompt_image_path(std::string_view path);

enum class AttachmentKind { Image, NonImage };

// The attachment paths of the wanted kind, in stored order. The first
// metadata object whose "path" equals the path decides: its "mimeType" when
// that is a string, else its "kind" "image" with an image extension; a path
// without such an object is not an image.
std::vector<std::string> attachment_paths_by_kind(const std::vector<std::string>& paths,
                                                  const std::optional<std::vector<nlohmann::json>>& metadata,
                                                  AttachmentKind wanted);

// Image items first, in attachment order, then one text item (the trimmed
// text and a line per other attachment) unless that text is blank. Never fails.
nlohmann::json build_app_server_input_items(const std::string& text,
                                            const std::optional<std::vector<std::string>>& attachment_paths,
                                            const std::optional<std::vector<nlohmann::json>>& metadata);

// The digest of the request's chat input; none when its items are not of the
// shape build_app_server_input_items makes (a second text, another type, a
// blank image path). A request without items is digested from its text.
std::optional<std::string> codex_turn_request_input_digest(
    const app_server::types::turn_requests::CodexAppServerTurnRequest& request);

} // namespace tovalo::agents::codex::turns::send::input_items

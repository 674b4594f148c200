/*
 * Turns a chat message and its attachments into the JSON item list for the app-server, and reduces
 * such a list to a digest of the chat input. The image items and the text item come from the same
 * split of the attachment paths, so a path lands on one side or the other. The split follows the
 * metadata entry of a path, not its name alone. The digest walk reads back the shapes that the
 * builder writes and gives no digest for others, so a new item type or member has to be handled on
 * both sides.
 */
#include "agents/codex/turns/send/input_items.hpp"

#include "agents/codex/app_server/types/turn_requests.hpp"
#include "chat/operation_ledger/digest.hpp"
#include "chat/send/input.hpp"
#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace tovalo::agents::codex::turns::send::input_items {

namespace {

using nlohmann::json;

std::string input_items_ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return platform::text::ascii_lower(c); });
    return out;
}

// The result points into the given object, so the object must outlive it. A missing key, a value
// that is not a string and a non-object all give null, which lets callers treat malformed metadata
// as absent.
const json* input_items_string_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &*found;
}

// The first object whose "path" is this path, byte for byte.
const json* metadata_for_path(const std::optional<std::vector<json>>& metadata, std::string_view path) {
    if (!metadata) return nullptr;
    for (const json& entry : *metadata) {
        const json* entry_path = input_items_string_member(entry, "path");
        if (entry_path && entry_path->get_ref<const std::string&>() == path) return &entry;
    }
    return nullptr;
}

// Without a metadata entry even "a.png" is not an image and goes into the text.
bool attachment_is_image(std::string_view path, const std::optional<std::vector<json>>& metadata) {
    const json* entry = metadata_for_path(metadata, path);
    if (!entry) return false;
    if (const json* mime = input_items_string_member(*entry, "mimeType")) {
        static constexpr std::array<std::string_view, 4> kImageMimeTypes = {"image/png", "image/jpeg", "image/gif",
                                                                           "image/webp"};
        const auto normalized = input_items_ascii_lower(utils::text::trim(mime->get_ref<const std::string&>()));
        // A string MIME type settles the matter here: " Image/PNG " is trimmed and lowered to
        // "image/png" and matches, while "image/svg+xml" is no image even when the entry's kind
        // says "image".
        return std::ranges::find(kImageMimeTypes, normalized) != kImageMimeTypes.end();
    }
    const json* kind = input_items_string_member(*entry, "kind");
    // The kind is compared exactly, so "Image" does not count, and the extension must agree as
    // well.
    return kind && kind->get_ref<const std::string&>() == "image" && is_codex_prompt_image_path(path);
}

} // namespace

bool is_codex_prompt_image_path(std::string_view path) {
    const auto dot = path.rfind('.');
    // "photo." has nothing after its dot and is refused. "v1.2/readme" yields "2/readme", which
    // matches no extension, so a dot in a folder name does no harm.
    if (dot == std::string_view::npos || dot + 1 == path.size()) return false;
    static constexpr std::array<std::string_view, 5> kImageExtensions = {"png", "jpg", "gif", "jpeg", "webp"};
    const auto extension = input_items_ascii_lower(path.substr(dot + 1));
    return std::ranges::find(kImageExtensions, extension) != kImageExtensions.end();
}

std::vector<std::string> attachment_paths_by_kind(const std::vector<std::string>& paths,
                                                  const std::optional<std::vector<json>>& metadata,
                                                  AttachmentKind wanted) {
    std::vector<std::string> out;
    // Duplicate paths stay duplicated, and asking for both kinds in turn covers the whole list
    // without overlap.
    for (const auto& path : paths) {
        const auto kind = attachment_is_image(path, metadata) ? AttachmentKind::Image : AttachmentKind::NonImage;
        if (kind == wanted) out.push_back(path);
    }
    return out;
}

json build_app_server_input_items(const std::string& text, const std::optional<std::vector<std::string>>& attachment_paths,
                                  const std::optional<std::vector<json>>& metadata) {
    json items = json::array();
    static const std::vector<std::string> kNoAttachments;
    const auto& paths = attachment_paths ? *attachment_paths : kNoAttachments;
    for (auto& path : attachment_paths_by_kind(paths, metadata, AttachmentKind::Image)) {
        items.push_back({{"type", "localImage"}, {"path", std::move(path)}});
    }
    const auto composed = chat::send::input::build_send_input(
        text, attachment_paths_by_kind(paths, metadata, AttachmentKind::NonImage));
    // A message of images alone gets no text item. With "hi", an image a.png and a file notes.txt,
    // the list is one localImage item and one text item that covers "hi" and notes.txt.
    if (!utils::text::is_blank(composed)) {
        items.push_back({{"type", "text"}, {"text", composed}, {"text_elements", json::array()}});
    }
    return items;
}

std::optional<std::string> codex_turn_request_input_digest(
    const app_server::types::turn_requests::CodexAppServerTurnRequest& request) {
    if (request.input_items.empty()) {
        return chat::operation_ledger::digest::canonical_chat_input_digest_with_attachments(request.text, {});
    }
    // The optional tells "no text item so far" from "an empty text item", so a second text is
    // refused even when the first was empty.
    std::optional<std::string> text;
    std::vector<std::string> images;
    for (const json& item : request.input_items) {
        const json* type = input_items_string_member(item, "type");
        if (!type) return std::nullopt;
        const auto& name = type->get_ref<const std::string&>();
        if (name == "localImage") {
            const json* path = input_items_string_member(item, "path");
            if (!path || utils::text::is_blank(path->get_ref<const std::string&>())) return std::nullopt;
            images.push_back(path->get<std::string>());
        } else if (name == "text") {
            const json* item_text = input_items_string_member(item, "text");
            if (!item_text || text) return std::nullopt;
            text = item_text->get<std::string>();
        } else {
            return std::nullopt;
        }
    }
    // An image-only request is digested with an empty text. Other attachments have no list of
    // their own here, because the builder folded them into the text.
    return chat::operation_ledger::digest::canonical_chat_input_digest_with_attachments(text.value_or(std::string()),
                                                                                        images);
}

} // namespace tovalo::agents::codex::turns::send::input_items

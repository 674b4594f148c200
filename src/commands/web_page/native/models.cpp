/*
 * Turns the interface's JSON request into a typed record and preview state back into JSON. A
 * request is read by finding its action in a table, refusing keys that action does not list, then
 * reading the fields it needs. Reading bounds and checking their range are separate steps, so a
 * caller has to call validate() itself.
 */
#include "commands/web_page/native/models.hpp"

#include "platform/json/json.hpp"
#include "utils/ids/uuid.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <span>

namespace tovalo::commands::web_page::native::models {

namespace {

using platform::json::ObjectReader;

constexpr double kMaxCoordinate = 32768.0;

// The order must match PreviewAction and kActionFields, because the index of the matched name is
// cast to the enum and also selects the field list. "state" has index 2, which is
// PreviewAction::State and kIdFields; moving one entry alone would run another action.
constexpr std::array<std::string_view, 7> kActions{"open", "resize", "state", "back", "forward", "reload", "close"};
constexpr std::array<std::string_view, 4> kOpenFields{"action", "previewId", "url", "bounds"};
constexpr std::array<std::string_view, 3> kResizeFields{"action", "previewId", "bounds"};
constexpr std::array<std::string_view, 2> kIdFields{"action", "previewId"};
constexpr std::array<std::span<const std::string_view>, 7> kActionFields{
    kOpenFields, kResizeFields, kIdFields, kIdFields, kIdFields, kIdFields, kIdFields};
constexpr std::array<std::string_view, 4> kBoundsFields{"x", "y", "width", "height"};

// The lower limit differs by use: 0.5 passes as x, where the limit is 0, but fails as a width,
// where it is 1.
bool within(double value, double low) {
    return std::isfinite(value) && value >= low && value <= kMaxCoordinate;
}

} // namespace

Result<void> PreviewBounds::validate() const {
    // -0.0 >= 0.0 holds, so minus zero passes as zero.
    if (within(x, 0.0) && within(y, 0.0) && within(width, 1.0) && within(height, 1.0)) return {};
    return Err(AppError::invalid_argument("Invalid web preview bounds."));
}

Result<PreviewBounds> read_preview_bounds(const nlohmann::json& value) {
    auto r = TRY(ObjectReader::open(value, "struct PreviewBounds"));
    TRY(r.refuse_unknown(kBoundsFields));
    PreviewBounds bounds;
    bounds.x = TRY(r.f64("x"));
    bounds.y = TRY(r.f64("y"));
    bounds.width = TRY(r.f64("width"));
    bounds.height = TRY(r.f64("height"));
    return bounds;
}

Result<WebPreviewRequest> read_web_preview_request(const nlohmann::json& value) {
    auto tagged =
        TRY(platform::json::open_tagged(value, "enum WebPreviewRequest", "action", kActions, kActionFields));
    const ObjectReader& r = tagged.members;
    TRY(r.refuse_unknown(kActionFields[tagged.variant]));
    WebPreviewRequest request;
    request.action = static_cast<PreviewAction>(tagged.variant);
    request.preview_id = TRY(r.string("previewId"));
    if (request.action == PreviewAction::Open) request.url = TRY(r.string("url"));
    // Bounds are set for exactly these two actions. The registry dereferences them for both
    // without a test, so a new action that uses bounds has to be added here too.
    if (request.action == PreviewAction::Open || request.action == PreviewAction::Resize) {
        request.bounds = TRY(r.field("bounds", read_preview_bounds));
    }
    return request;
}

nlohmann::ordered_json to_ordered_json(const WebPreviewState& state) {
    nlohmann::ordered_json out;
    out["url"] = state.url;
    out["title"] = state.title;
    out["isLoading"] = state.is_loading;
    out["canGoBack"] = state.can_go_back;
    out["canGoForward"] = state.can_go_forward;
    out["error"] = platform::json::nullable<nlohmann::ordered_json>(state.error);
    out["downloadUrl"] = platform::json::nullable<nlohmann::ordered_json>(state.download_url);
    return out;
}

Result<std::string> preview_label(std::string_view preview_id) {
    // Formatting the parsed value again, rather than using the caller's text, gives differing
    // spellings of one UUID the same label and so the same registry key.
    auto uuid = utils::ids::parse_uuid(preview_id);
    if (!uuid) return Err(AppError::invalid_argument("Invalid web preview identity."));
    return std::string(kLabelPrefix) + utils::ids::format_uuid(*uuid);
}

} // namespace tovalo::commands::web_page::native::models

/*
 * Turns progress records into JSON and reads the review and video records back. Each record has
 * one build template, run with an ordered or a sorted JSON type, so both outputs carry the same
 * keys and omissions. The readers go the other way: open the object, refuse unknown keys, then
 * fill the fields one by one, leaving at the first failure. A key of a readable record therefore
 * stands in its key list, its builder and its reader, and the three must change together.
 */
#include "chat/contracts/tool.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <string_view>

namespace tovalo::chat::contracts {

namespace {

using platform::json::Json;
using platform::json::ObjectReader;
using platform::json::read_enum;

constexpr std::array<std::string_view, 3> kReviewKeys{"visual", "checks", "limitations"};
// Optional keys belong here too: without "phase" or "review" in the list, a report that carries
// one would be refused as having an unknown key.
constexpr std::array<std::string_view, 8> kVideoKeys{"engine", "phase", "revision", "scenes",
                                                     "durationMs", "framesRendered", "framesTotal", "review"};

// In the ordered form the keys come out in the order they are assigned, so moving an assignment in
// a builder changes the direct text but not the sorted value.
template <class J>
J build(const ChatLivePlan& plan) {
    J out = J::object();
    out["explanation"] = plan.explanation;
    J steps = J::array();
    for (const auto& step : plan.steps) {
        J item = J::object();
        item["step"] = step.step;
        item["status"] = to_string(step.status);
        steps.push_back(std::move(item));
    }
    out["steps"] = std::move(steps);
    return out;
}

// Stands above the document and video builders because they call build<J> on a review: argument
// lookup does not reach into an unnamed namespace, so the overload must already be declared there.
template <class J>
J build(const ChatWorkerReview& review) {
    J out = J::object();
    out["visual"] = to_string(review.visual);
    out["checks"] = review.checks;
    out["limitations"] = review.limitations;
    return out;
}

template <class J>
J build(const ChatHtmlDocumentScreenshot& shot) {
    J out = J::object();
    out["viewportWidth"] = shot.viewport_width;
    out["contentWidth"] = shot.content_width;
    out["scrollsSideways"] = shot.scrolls_sideways;
    return out;
}

template <class J>
J build(const ChatHtmlDocument& document) {
    J out = J::object();
    out["engine"] = runtime::wire_name(document.engine);
    // An unset phase leaves the key out instead of writing null; the size and the review below
    // follow the same rule, while an empty screenshot list is still written as [].
    if (document.phase) out["phase"] = to_string(*document.phase);
    out["revision"] = document.revision;
    out["draft"] = document.draft;
    if (document.html_bytes) out["htmlBytes"] = *document.html_bytes;
    J shots = J::array();
    for (const auto& shot : document.screenshots) shots.push_back(build<J>(shot));
    out["screenshots"] = std::move(shots);
    if (document.review) out["review"] = build<J>(*document.review);
    return out;
}

template <class J>
J build(const ChatExplainerVideo& video) {
    J out = J::object();
    out["engine"] = runtime::wire_name(video.engine);
    if (video.phase) out["phase"] = to_string(*video.phase);
    out["revision"] = video.revision;
    out["scenes"] = video.scenes;
    out["durationMs"] = video.duration_ms;
    out["framesRendered"] = video.frames_rendered;
    out["framesTotal"] = video.frames_total;
    if (video.review) out["review"] = build<J>(*video.review);
    return out;
}

} // namespace

TOVALO_CHAT_RECORD_WRITERS(ChatLivePlan)
TOVALO_CHAT_RECORD_WRITERS(ChatWorkerReview)
TOVALO_CHAT_RECORD_WRITERS(ChatHtmlDocumentScreenshot)
TOVALO_CHAT_RECORD_WRITERS(ChatHtmlDocument)
TOVALO_CHAT_RECORD_WRITERS(ChatExplainerVideo)
TOVALO_CHAT_ORDERED_WRITER(ChatLivePlan)
TOVALO_CHAT_ORDERED_WRITER(ChatHtmlDocument)
TOVALO_CHAT_ORDERED_WRITER(ChatExplainerVideo)

ChatHtmlDocumentScreenshot ChatHtmlDocumentScreenshot::measured(std::uint64_t viewport_width,
                                                                std::uint64_t content_width) {
    // The first comparison guards the unsigned subtraction: content 1000 in a viewport of 1280
    // would wrap to a huge number and count as overflow. With a viewport of 1280, content 1281
    // gives false and 1282 gives true.
    return {viewport_width, content_width, content_width >= viewport_width && content_width - viewport_width >= 2};
}

Result<ChatWorkerVisual> read_chat_worker_visual(const Json& value) {
    return read_enum<ChatWorkerVisual>(value, kChatWorkerVisualNames);
}

Result<ChatWorkerReview> read_chat_worker_review(const Json& value) {
    auto r = TRY(ObjectReader::open(value, "struct ChatWorkerReview"));
    // Runs before any field is read, so an object with both a stray key and a missing one is
    // refused for the stray key.
    TRY(r.refuse_unknown(kReviewKeys));
    ChatWorkerReview review;
    review.visual = TRY(r.field("visual", read_chat_worker_visual));
    review.checks = TRY(r.string_array("checks"));
    review.limitations = TRY(r.string_array("limitations"));
    return review;
}

Result<ChatExplainerVideo> read_chat_explainer_video(const Json& value) {
    auto r = TRY(ObjectReader::open(value, "struct ChatExplainerVideo"));
    TRY(r.refuse_unknown(kVideoKeys));
    ChatExplainerVideo video;
    video.engine = TRY(r.field("engine", runtime::read_chat_agent));
    // The lambda supplies the name table, since the field reader passes on only the JSON value.
    // The table's order must match the enumeration's, because to_string indexes it by enumerator.
    video.phase = TRY(r.optional_field("phase", [](const Json& v) {
        return read_enum<ChatExplainerVideoPhase>(v, kChatExplainerVideoPhaseNames);
    }));
    video.revision = TRY(r.u64("revision"));
    video.scenes = TRY(r.u64("scenes"));
    video.duration_ms = TRY(r.u64("durationMs"));
    video.frames_rendered = TRY(r.u64("framesRendered"));
    video.frames_total = TRY(r.u64("framesTotal"));
    // A nested review passes through its own reader, so a stray key or missing list inside it
    // fails the whole video.
    video.review = TRY(r.optional_field("review", read_chat_worker_review));
    return video;
}

} // namespace tovalo::chat::contracts

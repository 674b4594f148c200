/*
 * Holds the state of one video job and carries it from scene drafts to a committed MP4. The
 * worker's tool calls enter through handle_tool and must come in the order save, stills,
 * finish_review; the last one makes the narration and leaves a Narrated value in the state.
 * produce then takes that value, writes the WAV file, encodes the frames and commits the result.
 * The state is guarded by mutex_, which is not held while a coroutine waits, so long steps work on
 * copies and compare the draft number before they write back.
 */
#include "services/agent_tools/explainer_video/worker/job.hpp"

#include "services/agent_tools/explainer_video/worker/blocking.hpp"

#include "platform/async/runtime.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/image/image.hpp"
#include "platform/json/json.hpp"
#include "services/agent_tools/explainer_video/scenes/animation.hpp"
#include "services/agent_tools/explainer_video/scenes/render.hpp"
#include "services/agent_tools/explainer_video/scenes/validate.hpp"
#include "services/agent_tools/text_to_speech/wav.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/tool_calls/tool_declaration.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <fstream>
#include <system_error>

namespace tovalo::services::agent_tools::explainer_video::worker {

using chat::contracts::ChatExplainerVideoPhase;
using nlohmann::json;
using platform::async::Task;
using platform::json::Json;
using platform::json::ObjectReader;

namespace {

// One list feeds both the schema's enum and the sentence in the worker's instructions, so the two
// cannot drift apart.
constexpr std::array<std::string_view, 7> kAnimatedAttributes{"opacity", "transform", "stroke-dashoffset", "fill",
                                                              "stroke",  "color",     "d"};
// These lists name the accepted fields of each tool's arguments; a field added to a schema must be
// added here too, or the reader refuses it.
constexpr std::array<std::string_view, 1> kSaveFields{"scenes"};
constexpr std::array<std::string_view, 1> kStillsFields{"times"};
constexpr std::array<std::string_view, 2> kFinishFields{"checks", "limitations"};

// The limits in this text are typed out, while the check in stills uses kMaxStills. Change both
// together. The same holds for kReviewLimits with kMaxChecks and kMaxReviewTextBytes.
constexpr std::string_view kStillTimes = "Use 1–12 finite nonnegative times in seconds.";
constexpr std::string_view kStillOutside = "Still time must be inside the scene timeline.";
constexpr std::string_view kChangedDuringRendering = "The scene draft changed during rendering. Review the new draft.";
constexpr std::string_view kChangedDuringNarration = "The scene draft changed during narration. Review the new draft.";
constexpr std::string_view kReviewIncomplete =
    "Review real start and end frames for every scene of the latest draft before finishing.";
constexpr std::string_view kReviewLimits =
    "Give 1–24 specific checks and at most 24 concrete limits, each within 2000 bytes.";
// Bounds on normalized scene time, both inclusive. The instructions repeat them as t≤0.2 and
// t≥0.8, so a change here needs a change of that sentence.
constexpr double kStartBound = 0.2;
constexpr double kEndBound = 0.8;

// Closes the object to unlisted properties, which matches the readers' refuse_unknown.
json object_schema(json properties, json required) {
    return {{"type", "object"},
            {"additionalProperties", false},
            {"properties", std::move(properties)},
            {"required", std::move(required)}};
}

// In nlohmann's brace syntax a list of string-keyed pairs becomes an object and a list of plain
// strings an array: {"t", "value"} gives the array ["t", "value"]. An extra or missing pair of
// braces changes the schema without a compile error.
json scene_schema() {
    json attributes = json::array();
    for (auto name : kAnimatedAttributes) attributes.push_back(name);
    const json keyframe = object_schema({{"t", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}},
                                         {"value", {{"type", "string"}}},
                                         {"ease", {{"type", "string"}, {"enum", {"linear", "easeInOut", "hold"}}}}},
                                        {"t", "value"});
    const json animation = object_schema({{"target", {{"type", "string"}}},
                                          {"attribute", {{"type", "string"}, {"enum", std::move(attributes)}}},
                                          {"keyframes", {{"type", "array"}, {"items", keyframe}}}},
                                         {"target", "attribute", "keyframes"});
    return object_schema({{"id", {{"type", "string"}}},
                          {"svg", {{"type", "string"}}},
                          {"durationMs", {{"type", "integer"}}},
                          {"narration", {{"type", "string"}}},
                          {"animations", {{"type", "array"}, {"items", animation}}}},
                         {"id", "svg", "durationMs", "animations", "narration"});
}

// Read at once by the worker: no deferred loading.
json private_tool(std::string_view name, std::string description, json schema) {
    return ToolDeclaration{std::string(name), std::move(description), std::move(schema), false}.to_json();
}

// Builds one paragraph from the sentences, then a blank line and the narration voice. Limits that
// come from constants are formatted in, so the worker reads the same duration range and frame size
// that the code uses.
std::string instructions_for(agents::reply_style::ReplyStyle style) {
    std::string attributes;
    for (auto name : kAnimatedAttributes) {
        if (!attributes.empty()) attributes += ", ";
        attributes += name;
    }
    const std::string range = duration_range();
    const std::vector<std::string> sentences = {
        "You are the private explainer video worker.",
        "Complete the brief yourself.",
        "Do not start agents or change project files.",
        fmt::format("Use {} for a complete scene set; {} returns real images for your review; {} records your checks, "
                    "then the host makes and measures the narration.",
                    kSaveScenes, kRenderStills, kFinishVideo),
        "Use clear mathematical animation: an animated flow, a growing chart, or a labelled diagram.",
        fmt::format("Use a {}×{} SVG viewBox, Inter Variable text at least 36px, a dark background, distinct readable "
                    "colors, and ample empty space.",
                    scenes::kFrameWidth, scenes::kFrameHeight),
        "Use inline SVG attributes.",
        "No CSS, external files, native SVG animations, scripts, image tags, or foreignObject.",
        "Each scene has id, svg, durationMs, animations, and narration.",
        fmt::format("Plan {} seconds total.", range),
        fmt::format("Animation target is an SVG id; attribute is one of {}.", attributes),
        "Keyframes have t within 0–1, value as a string, and optional ease linear, easeInOut, or hold.",
        "Transform and path values must retain the same command shape; colors use #RRGGBB.",
        "Narration gives each scene its final duration plus a short pause; the host retimes the normalized animations "
        "to match.",
        "Write about 2.5 spoken words per second.",
        "Review each scene near its start (t≤0.2) and end (t≥0.8), and inspect all images.",
        fmt::format("{} times are seconds in your planned timeline.", kRenderStills),
        "After every save, repeat review for all scenes.",
        "Finish only after the latest scene set has real frames and specific checks.",
        fmt::format("When the narration is not {} seconds long, {} fails: revise the narration, save, review, and "
                    "finish again.",
                    range, kFinishVideo),
        "Keep claims within the supplied facts.",
        "End with one short completion sentence.",
    };
    std::string paragraph;
    for (const auto& sentence : sentences) {
        if (!paragraph.empty()) paragraph += ' ';
        paragraph += sentence;
    }
    // Any style other than Default gets the STE voice.
    const std::string& voice = style == agents::reply_style::ReplyStyle::Default
                                   ? agents::reply_style::default_narration_voice()
                                   : agents::reply_style::ste_narration_voice();
    return paragraph + "\n\n" + voice;
}

// Integer division drops a partial last frame: at a rate of 30, 1,250 ms would give 37 frames, not
// 37.5. The same function serves the planned total and the encoder's frame count, so progress and
// output agree.
std::uint64_t frames_for(std::uint64_t total_ms) { return total_ms * encoding::kFramesPerSecond / 1000; }

std::uint64_t total_of(const std::vector<scenes::Scene>& list) {
    std::uint64_t total = 0;
    for (const auto& scene : list) total += scene.duration_ms;
    return total;
}

// Milliseconds, halves away from zero; past the counter's range it saturates.
std::uint64_t still_moment_ms(double seconds) {
    // Example: 0.0625 s is 62.5 ms and becomes 63. The caller has already refused negative times,
    // which could not be cast to the unsigned result.
    const double ms = std::round(seconds * 1000.0);
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    // Casting a double of 2^64 or more to a 64-bit integer is undefined in C++. The negated
    // comparison also catches NaN, and the saturated value then lies beyond any real timeline.
    if (!(ms < kLimit)) return UINT64_MAX;
    return static_cast<std::uint64_t>(ms);
}

// One drawn image. `time` is the position within its scene, from 0 up to but not including 1;
// `seconds` is the moment on the whole timeline as the worker asked for it.
struct Still {
    std::string scene_id;
    double time = 0;
    double seconds = 0;
    std::vector<std::uint8_t> png;
};

// Blocking: the stills in the order asked, or the first failure.
std::expected<std::vector<Still>, std::string> draw_stills(const std::vector<scenes::Scene>& list,
                                                           const std::vector<double>& times) {
    std::vector<Still> out;
    out.reserve(times.size());
    for (double seconds : times) {
        const std::uint64_t ms = still_moment_ms(seconds);
        const scenes::Scene* found = nullptr;
        std::uint64_t start = 0;
        for (const auto& scene : list) {
            // Scenes cover half-open spans. With scenes of 4000 and 6000 ms, 4.0 s fails the first
            // test (4000 < 4000), moves start to 4000 and lands in the second scene at time 0,
            // while 10.0 s lies in no scene. Testing start first keeps the unsigned subtraction
            // from wrapping.
            if (start <= ms && ms - start < scene.duration_ms) {
                found = &scene;
                break;
            }
            start += scene.duration_ms;
        }
        // Also the answer when no scenes have been saved yet, since the loop over an empty list
        // finds nothing. One bad time discards the stills drawn before it.
        if (!found) return std::unexpected(std::string(kStillOutside));
        // The division is reached only for a scene longer than 0 ms, because a zero-length span
        // contains no moment.
        const double time = static_cast<double>(ms - start) / static_cast<double>(found->duration_ms);
        auto svg = scenes::animated_svg(*found, time);
        if (!svg) return std::unexpected(std::move(svg).error());
        auto frame = scenes::render_svg(*svg);
        if (!frame) return std::unexpected(std::move(frame).error());
        platform::image::Image image{static_cast<std::uint32_t>(scenes::kFrameWidth),
                                     static_cast<std::uint32_t>(scenes::kFrameHeight), 4, std::move(*frame)};
        auto png = platform::image::encode_png(image);
        if (!png) return std::unexpected(png.error().to_string());
        out.push_back(Still{found->id, time, seconds, std::move(*png)});
    }
    return out;
}

// The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
bool usable_review_text(const std::string& text) {
    return text.size() <= kMaxReviewTextBytes && !utils::text::is_blank(text);
}

} // namespace

// Whole seconds: a limit that is not a multiple of 1000 ms would be shown rounded down, while the
// checks compare milliseconds.
std::string duration_range() { return fmt::format("{}–{}", kMinTotalMs / 1000, kMaxTotalMs / 1000); }

// The schemas only tell the worker what to send. The handlers check the limits again, and some
// rules, such as the number of checks, appear only there.
std::vector<json> tool_specs() {
    return {
        private_tool(kSaveScenes,
             "Validate and save the complete scene set. Every save invalidates the earlier frame review.",
             object_schema({{"scenes", {{"type", "array"}, {"items", scene_schema()}}}}, {"scenes"})),
        private_tool(kRenderStills,
             "Draw real PNG images at seconds in the planned timeline. Inspect each image. Review every scene near its "
             "start and end.",
             object_schema({{"times", {{"type", "array"}, {"items", {{"type", "number"}}}, {"minItems", 1},
                                       {"maxItems", kMaxStills}}}},
                           {"times"})),
        private_tool(kFinishVideo,
             fmt::format("Record actual checks and concrete limits for the latest scene set. Requires delivered start "
                         "and end images for every scene. The host then makes the narration; the call fails when the "
                         "narration is not {} seconds long.",
                         duration_range()),
             object_schema({{"checks", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                            {"limitations", {{"type", "array"}, {"items", {{"type", "string"}}}}}},
                           {"checks", "limitations"})),
    };
}

// The three readers share one pattern: open the object, refuse unknown fields, then read the known
// ones. TRY returns the first error to the caller, which passes its detail to the worker as the
// tool's answer.
Result<Save> read_save(const json& arguments) {
    auto r = TRY(ObjectReader::open_record(arguments, "struct Save", kSaveFields));
    TRY(r.refuse_unknown(kSaveFields));
    return Save{TRY(r.field("scenes", scenes::read_scenes))};
}

Result<Stills> read_stills(const json& arguments) {
    auto r = TRY(ObjectReader::open_record(arguments, "struct Stills", kStillsFields));
    TRY(r.refuse_unknown(kStillsFields));
    return Stills{TRY(r.field("times", [](const Json& v) { return platform::json::read_array(v, platform::json::read_f64); }))};
}

Result<Finish> read_finish(const json& arguments) {
    auto r = TRY(ObjectReader::open_record(arguments, "struct Finish", kFinishFields));
    TRY(r.refuse_unknown(kFinishFields));
    Finish finish;
    finish.checks = TRY(r.string_array("checks"));
    finish.limitations = TRY(r.string_array("limitations"));
    return finish;
}

bool State::all_scenes_reviewed() const {
    // Without this test the loop below would run zero times for an empty scene list and report a
    // complete review.
    if (scenes.empty() || stills.empty()) return false;
    for (const auto& scene : scenes) {
        bool start = false;
        bool end = false;
        for (const auto& still : stills) {
            // Marks are matched by scene id and may come from several stills calls. For a scene of
            // 5000 ms, a still at most 1000 ms after its start serves as the start and one from
            // 4000 ms on as the end; no single still can serve as both.
            if (still.scene_id != scene.id) continue;
            // A time that is not a number fails both comparisons.
            if (still.time <= kStartBound) start = true;
            if (still.time >= kEndBound) end = true;
        }
        if (!start || !end) return false;
    }
    return true;
}

// Needs no lock, since no other code can reach the job during construction. The prompt and
// instructions are fixed here and do not follow later drafts.
VideoJob::VideoJob(route::AppToolRoute route, const VideoCall& call, storage::VideoDrafts drafts,
                   tovalo::runtime::ChatAgent engine, agents::reply_style::ReplyStyle style,
                   worker_core::tool_row::ToolRow tool_row, std::shared_ptr<media::VideoMedia> media)
    : route_(std::move(route)), title_(call.title), brief_(call.brief), instructions_(instructions_for(style)),
      tools_{tool_specs(), std::string(kToolNamespace), std::string(kToolsDescription)}, tool_row_(std::move(tool_row)),
      media_(std::move(media)) {
    // For a new video the previous source stays empty and the revision is 1. For a saved one the
    // last entry is used: if that is revision 3, its scenes go into the prompt and this job makes
    // revision 4.
    std::string previous;
    std::uint64_t revision = 1;
    if (const auto& saved = drafts.metadata(); saved && !saved->revisions.empty()) {
        previous = scenes::scenes_to_compact_json(saved->revisions.back().scenes);
        revision = saved->revisions.back().revision + 1;
    }
    prompt_ = fmt::format("Title: {}\nBrief: {}\nPrevious scene source (if revising): {}", title_, brief_, previous);
    // Moved only now, because the metadata above is read from the same object.
    state_.drafts.emplace(std::move(drafts));
    state_.video.engine = engine;
    state_.video.phase = ChatExplainerVideoPhase::Starting;
    state_.video.revision = revision;
}

// Routes a worker's tool call by name. Refusals become error responses under the same call id
// rather than ending the job, so the worker can correct its input and call again.
Task<json> VideoJob::handle_tool(json call_id, std::string tool_name, const json& arguments) {
    ToolAnswer answer;
    if (tool_name == kSaveScenes) {
        answer = co_await save(arguments);
    } else if (tool_name == kRenderStills) {
        answer = co_await stills(arguments);
    } else if (tool_name == kFinishVideo) {
        answer = co_await finish_review(arguments);
    } else {
        answer.text = std::unexpected(std::string(kUnsupportedTool));
    }
    // Runs after refused calls too, because a handler may have changed the phase before it failed.
    // The handlers have released the lock by then, which publish needs.
    co_await publish();
    if (!answer.text) co_return tool_error_response(std::move(call_id), std::move(answer.text).error());
    co_return tool_success_response(std::move(call_id), std::move(*answer.text), std::move(answer.extra_items));
}

// Parsing, scene validation and the total length are judged before any state changes, so a refused
// save leaves the earlier draft and its review in place.
Task<ToolAnswer> VideoJob::save(const json& arguments) {
    auto parsed = read_save(arguments);
    if (!parsed) co_return ToolAnswer{std::unexpected(parsed.error().detail()), {}};
    if (auto refused = scenes::validate(parsed->scenes)) co_return ToolAnswer{std::unexpected(std::move(*refused)), {}};
    const std::uint64_t total = total_of(parsed->scenes);
    // Both limits are inclusive and apply to the planned durations. finish_review applies them
    // again to the length of the narration.
    if (total < kMinTotalMs || total > kMaxTotalMs) {
        co_return ToolAnswer{std::unexpected(fmt::format("Plan a total duration of {} seconds.", duration_range())), {}};
    }
    std::uint64_t draft = 0;
    {
        std::lock_guard lock(mutex_);
        // The count is taken before the next line moves the scenes out of parsed.
        state_.video.scenes = parsed->scenes.size();
        state_.scenes = std::move(parsed->scenes);
        // A new number marks the draft as different even when the scenes are identical. stills and
        // finish_review compare it to learn whether a save came in while they were working.
        draft = ++state_.draft;
        // Review marks and the finished narration belong to the old draft. Left in place, they
        // would let new scenes pass unreviewed or let production use the old ones. The narrations
        // cache stays, since it depends on the spoken text alone.
        state_.stills.clear();
        state_.narrated.reset();
        state_.video.duration_ms = total;
        state_.video.frames_rendered = 0;
        state_.video.frames_total = frames_for(total);
        state_.video.review.reset();
        state_.video.phase = ChatExplainerVideoPhase::Drafting;
    }
    platform::json::OrderedJson reply;
    reply["draft"] = draft;
    reply["durationMs"] = total;
    reply["reviewRequired"] =
        "Render each scene near its start and end, inspect the images, then finish with actual checks.";
    co_return ToolAnswer{platform::json::dump(reply), {}};
}

Task<ToolAnswer> VideoJob::stills(const json& arguments) {
    auto parsed = read_stills(arguments);
    if (!parsed) co_return ToolAnswer{std::unexpected(parsed.error().detail()), {}};
    bool usable = !parsed->times.empty() && parsed->times.size() <= kMaxStills;
    // NaN and infinity fail isfinite, and one bad value refuses the whole call. Zero is allowed.
    for (double t : parsed->times) usable = usable && std::isfinite(t) && t >= 0;
    if (!usable) co_return ToolAnswer{std::unexpected(std::string(kStillTimes)), {}};
    std::vector<scenes::Scene> list;
    std::uint64_t draft = 0;
    {
        std::lock_guard lock(mutex_);
        list = state_.scenes;
        draft = state_.draft;
    }
    auto drawn = co_await on_blocking_pool(
        [list = std::move(list), times = std::move(parsed->times)] { return draw_stills(list, times); });
    if (!drawn) co_return ToolAnswer{std::unexpected(std::move(drawn).error()), {}};
    {
        std::lock_guard lock(mutex_);
        // A save during the drawing makes these images stale. Their marks must not count for the
        // new scenes, which may use the same ids.
        if (state_.draft != draft) co_return ToolAnswer{std::unexpected(std::string(kChangedDuringRendering)), {}};
        // Marks are added to the earlier ones, so start and end frames can be asked for in
        // separate calls on the same draft.
        for (const auto& still : *drawn) state_.stills.push_back(StillMark{still.scene_id, still.time});
        state_.video.phase = ChatExplainerVideoPhase::Reviewing;
    }
    ToolAnswer answer{std::string("Rendered stills of the latest scene draft. Inspect every image before you finish."), {}};
    // Each image is preceded by a text that places it. For a scene that starts at 4000 ms and
    // lasts 6000 ms, a still at 4.5 s reads "time 4.50s, normalized time 0.083".
    for (const auto& still : *drawn) {
        answer.extra_items.push_back(
            {{"type", "inputText"},
             {"text", fmt::format("Scene {}, time {:.2f}s, normalized time {:.3f}", still.scene_id, still.seconds, still.time)}});
        answer.extra_items.push_back(
            {{"type", "inputImage"},
             {"imageUrl", "data:image/png;base64," + platform::encoding::base64_encode(std::span<const std::uint8_t>(still.png))}});
    }
    co_return answer;
}

// Returns one audio per scene, in scene order. Spoken texts are kept by their exact wording, so
// after a revision only changed narrations are requested again, and a failure halfway keeps those
// already made.
Task<std::expected<std::vector<media::Audio>, std::string>> VideoJob::narrate(const std::vector<scenes::Scene>& list) {
    std::vector<media::Audio> buffers;
    buffers.reserve(list.size());
    for (const auto& scene : list) {
        media::Audio audio;
        {
            std::lock_guard lock(mutex_);
            auto found = state_.narrations.find(scene.narration);
            if (found != state_.narrations.end()) audio = found->second;
        }
        if (!audio) {
            auto spoken = co_await media_->narration(scene.narration);
            if (!spoken) co_return std::unexpected(std::move(spoken).error());
            audio = std::move(*spoken);
            std::lock_guard lock(mutex_);
            state_.narrations.insert_or_assign(scene.narration, audio);
        }
        buffers.push_back(std::move(audio));
    }
    co_return buffers;
}

Task<ToolAnswer> VideoJob::finish_review(const json& arguments) {
    auto parsed = read_finish(arguments);
    if (!parsed) co_return ToolAnswer{std::unexpected(parsed.error().detail()), {}};
    // At least one check is required, but the list of limitations may be empty.
    bool usable = !parsed->checks.empty() && parsed->checks.size() <= kMaxChecks && parsed->limitations.size() <= kMaxChecks;
    for (const auto& text : parsed->checks) usable = usable && usable_review_text(text);
    for (const auto& text : parsed->limitations) usable = usable && usable_review_text(text);
    if (!usable) co_return ToolAnswer{std::unexpected(std::string(kReviewLimits)), {}};
    std::vector<scenes::Scene> list;
    std::uint64_t draft = 0;
    {
        std::lock_guard lock(mutex_);
        // Review test, phase change and copy share one lock, so the scenes copied are exactly
        // those found reviewed.
        if (!state_.all_scenes_reviewed()) co_return ToolAnswer{std::unexpected(std::string(kReviewIncomplete)), {}};
        state_.video.phase = ChatExplainerVideoPhase::Narrating;
        list = state_.scenes;
        draft = state_.draft;
    }
    // Publishes the Narrating phase before the slow narration begins; handle_tool publishes again
    // only when this call ends.
    co_await publish();
    auto buffers = co_await narrate(list);
    // A placeholder error that one of the two branches below replaces.
    std::expected<std::vector<std::uint8_t>, std::string> track = std::unexpected(std::string());
    if (buffers) {
        track = media::retime(list, *buffers);
    } else {
        track = std::unexpected(std::move(buffers).error());
    }
    std::lock_guard lock(mutex_);
    // Tested before any other result, so a newer draft is not given this one's phase, length or
    // review, even when the narration failed.
    if (state_.draft != draft) co_return ToolAnswer{std::unexpected(std::string(kChangedDuringNarration)), {}};
    if (!track) {
        // Back to Reviewing: the marks are still valid, so the worker may call finish again
        // without drawing new stills.
        state_.video.phase = ChatExplainerVideoPhase::Reviewing;
        co_return ToolAnswer{std::unexpected(fmt::format("The narration could not be made: {}", track.error())), {}};
    }
    // Summed after retime has run on the list, so this is the length set by the narration, not the
    // planned one. A total of 61,300 ms is reported as 61.3 seconds.
    const std::uint64_t total = total_of(list);
    const double seconds = static_cast<double>(total) / 1000.0;
    if (total < kMinTotalMs || total > kMaxTotalMs) {
        state_.video.phase = ChatExplainerVideoPhase::Reviewing;
        co_return ToolAnswer{std::unexpected(fmt::format("The narration is {:.1f} seconds. Revise the scene narration to "
                                                         "make a {} second video, save the scenes, review them, and "
                                                         "finish again.",
                                                         seconds, duration_range())),
                             {}};
    }
    state_.video.duration_ms = total;
    state_.video.frames_total = frames_for(total);
    state_.video.review = chat::contracts::ChatWorkerReview{chat::contracts::ChatWorkerVisual::Checked,
                                                            std::move(parsed->checks), std::move(parsed->limitations)};
    // Stores the retimed scenes beside their audio track, which keeps pictures and sound matched
    // in production. state_.scenes still holds the planned durations. The list is moved last,
    // after its total has been read.
    state_.narrated = Narrated{std::move(list), std::move(*track)};
    co_return ToolAnswer{fmt::format("Video frame review recorded. The narration is {:.1f} seconds.", seconds), {}};
}

Task<void> VideoJob::mark_started() {
    {
        std::lock_guard lock(mutex_);
        state_.video.phase = ChatExplainerVideoPhase::Drafting;
    }
    co_await publish();
}

// The outcome of the worker's turn depends on the stored narration, not on what the worker says: a
// turn that ends without a successful finish call, or with a save after it, fails.
worker_core::WorkerOutcome VideoJob::finish() {
    std::lock_guard lock(mutex_);
    if (!state_.narrated) return std::unexpected(std::string(kNotFinished));
    return std::string(kFinished);
}

// Drops the phase from a copy, so a failed job is not shown as still working; the job's own state
// keeps it.
chat::contracts::ChatExplainerVideo VideoJob::failure_facts() const {
    auto facts = progress();
    facts.phase.reset();
    return facts;
}

chat::contracts::ChatExplainerVideo VideoJob::progress() const {
    std::lock_guard lock(mutex_);
    return state_.video;
}

// Hands the narrated scenes over once. A second call finds nothing and fails with kNotFinished.
std::expected<Narrated, std::string> VideoJob::start_production() {
    std::lock_guard lock(mutex_);
    if (!state_.narrated) return std::unexpected(std::string(kNotFinished));
    Narrated narrated = std::move(*state_.narrated);
    // Moving out of an optional leaves it engaged, so it has to be reset to count as taken.
    state_.narrated.reset();
    state_.video.frames_rendered = 0;
    state_.video.phase = ChatExplainerVideoPhase::Rendering;
    return narrated;
}

Task<void> VideoJob::publish() const {
    // Takes a copy first, so the lock is free again before the row is updated.
    const auto snapshot = progress();
    co_await tool_row_.publish(route_, snapshot);
}

// Called by the encoder with the number of frames sent so far; `encoding` selects the phase that
// is shown beside it.
Task<void> VideoJob::record_frames(std::uint64_t frames, bool encoding) {
    {
        std::lock_guard lock(mutex_);
        state_.video.frames_rendered = frames;
        state_.video.phase = encoding ? ChatExplainerVideoPhase::Encoding : ChatExplainerVideoPhase::Rendering;
    }
    co_await publish();
}

Task<std::expected<std::string, std::string>> VideoJob::produce(std::shared_ptr<encoding::CancelFlag> cancel) {
    auto narrated = start_production();
    if (!narrated) co_return std::unexpected(std::move(narrated).error());
    co_await publish();
    std::filesystem::path wav_path;
    std::filesystem::path mp4_path;
    {
        std::lock_guard lock(mutex_);
        // supervise may already have released the folder after the parent run ended. The paths are
        // copied here, so the lock need not be held during the file work.
        if (!state_.drafts) co_return std::unexpected(std::string("The video folder is no longer held."));
        wav_path = state_.drafts->folder() / storage::kNarrationFile;
        mp4_path = state_.drafts->folder() / storage::kDraftFile;
    }
    auto wav = text_to_speech::wav::wav_from_pcm(narrated->audio);
    if (!wav) co_return std::unexpected(wav.error().to_string());
    auto written = co_await on_blocking_pool([wav_path, bytes = std::move(*wav)]() -> std::expected<void, std::string> {
        std::ofstream out(wav_path, std::ios::binary | std::ios::trunc);
        if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Flushing before the last test brings out write errors that the stream's buffer would
        // otherwise hide until the destructor runs. The file is also closed before the encoder is
        // given its path.
        if (out) out.flush();
        if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
        return {};
    });
    if (!written) co_return std::unexpected(std::move(written).error());
    auto command = media_->encoder(wav_path, mp4_path);
    if (!command) co_return std::unexpected(std::move(command).error());
    // Encoder and commit share one read-only list, so the metadata describes the very scenes that
    // were drawn.
    auto list = std::make_shared<const std::vector<scenes::Scene>>(std::move(narrated->scenes));
    // Counted from the retimed scenes, whose lengths follow the narration.
    const std::uint64_t frames = frames_for(total_of(*list));
    auto encoded = co_await encoding::encode(std::move(*command), list, frames, std::move(cancel),
                                             [this](std::uint64_t sent, bool encoding) { return record_frames(sent, encoding); });
    if (!encoded) co_return std::unexpected(std::move(encoded).error());
    // A dropped production leaves this commit queued: it holds its own
    // reference to the job.
    co_return co_await on_blocking_pool([job = shared_from_this(), list] { return job->commit(*list); });
}

// Runs on the blocking pool and holds the lock throughout, so release_drafts waits until the files
// are written. If the release came first, the folder is gone and the commit fails without saving.
std::expected<std::string, std::string> VideoJob::commit(const std::vector<scenes::Scene>& list) {
    std::lock_guard lock(mutex_);
    // Cleared before the facts are copied, so neither the saved metadata nor the reply shows a
    // finished video as still in progress.
    state_.video.phase.reset();
    const auto facts = state_.video;
    if (!state_.drafts) return std::unexpected(std::string("The video folder is no longer held."));
    auto& drafts = *state_.drafts;
    auto committed = drafts.commit(storage::JobIdentity{route_.session_id, route_.active_run_id, route_.project_directory},
                                   title_, brief_, list, facts);
    if (!committed) return std::unexpected(std::move(committed).error());
    const auto video_path = drafts.folder() / drafts.file_name();
    platform::json::OrderedJson result;
    result["explainerVideo"] = chat::contracts::to_ordered_json(facts);
    result["markdownLink"] = worker_core::saved::markdown_link(title_, video_path);
    result["metadataPath"] = (drafts.folder() / storage::kMetadataFile).string();
    result["path"] = video_path.string();
    result["revision"] = facts.revision;
    result["title"] = title_;
    return platform::json::dump(result);
}

// Moves the folder out and leaves the state empty, so a second call returns nothing. The caller
// decides on which thread the returned drafts are destroyed.
std::optional<storage::VideoDrafts> VideoJob::release_drafts() {
    std::lock_guard lock(mutex_);
    return std::exchange(state_.drafts, std::nullopt);
}

} // namespace tovalo::services::agent_tools::explainer_video::worker

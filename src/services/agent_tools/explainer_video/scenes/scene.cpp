/*
 * Converts scene lists between JSON and the structs of scene.hpp. Reading goes down level by
 * level, from list to scene to animation to keyframe, and the first failure at any level is
 * returned through TRY and ends the whole read. Writing uses one pair of templates for both JSON
 * types, so the ordered text and the generic value carry the same members. Ranges and references
 * between members are not looked at here; validate does that.
 */
#include "services/agent_tools/explainer_video/scenes/scene.hpp"

#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

namespace tovalo::services::agent_tools::explainer_video::scenes {

namespace json = platform::json;
using json::Json;
using json::OrderedJson;

namespace {

// These lists decide which members are accepted. A new member has to be added here, in its reader
// and in the writer below, or the written form will no longer be readable.
constexpr std::array<std::string_view, 5> kSceneMembers{"id", "svg", "durationMs", "animations", "narration"};
constexpr std::array<std::string_view, 3> kAnimationMembers{"target", "attribute", "keyframes"};
constexpr std::array<std::string_view, 3> kKeyframeMembers{"t", "value", "ease"};

template <std::size_t N>
std::string expected_list(const std::array<std::string_view, N>& names) {
    // For the keyframe members this yields "one of `t`, `value`, `ease`", which completes the
    // "expected" part of the unknown field message.
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// The generic reader ignores undeclared members; these records refuse them.
template <std::size_t N>
Result<json::ObjectReader> open_closed(const Json& value, std::string_view type_name,
                                       const std::array<std::string_view, N>& names) {
    // The kind of the value is checked first, so the loop below only walks an object. As every
    // reader starts here, an undeclared member is reported before a missing one.
    auto reader = json::ObjectReader::open(value, type_name);
    if (!reader) return reader;
    for (const auto& [key, member] : value.items()) {
        if (std::find(names.begin(), names.end(), key) == names.end()) {
            return Err(AppError::json_error(fmt::format("unknown field `{}`, expected {}", key, expected_list(names))));
        }
    }
    return reader;
}

// Names are matched exactly, including case: `easeinout` is refused. The spellings must stay equal
// to those in ease_name, which writes them back.
Result<Ease> read_ease(const Json& value) {
    auto name = json::read_string(value);
    if (!name) return Err(std::move(name).error());
    if (*name == "linear") return Ease::Linear;
    if (*name == "easeInOut") return Ease::EaseInOut;
    if (*name == "hold") return Ease::Hold;
    return Err(json::unknown_variant(*name, {"linear", "easeInOut", "hold"}));
}

Result<Keyframe> read_keyframe(const Json& value) {
    auto reader = TRY(open_closed(value, "struct Keyframe", kKeyframeMembers));
    Keyframe out;
    out.t = TRY(reader.f64("t"));
    out.value = TRY(reader.string("value"));
    // Looked up with find because it may be absent; the keyframe then keeps the struct's default,
    // Linear.
    if (const Json* ease = reader.find("ease")) out.ease = TRY(read_ease(*ease));
    return out;
}

Result<Animation> read_animation(const Json& value) {
    auto reader = TRY(open_closed(value, "struct Animation", kAnimationMembers));
    Animation out;
    out.target = TRY(reader.string("target"));
    out.attribute = TRY(reader.string("attribute"));
    // read_array applies read_keyframe to the elements. Their number and the order of their times
    // are left to validate, so an empty array passes this step.
    out.keyframes = TRY(reader.field("keyframes", [](const Json& v) { return json::read_array(v, read_keyframe); }));
    return out;
}

} // namespace

std::string_view ease_name(Ease ease) {
    switch (ease) {
    case Ease::Linear: return "linear";
    case Ease::EaseInOut: return "easeInOut";
    case Ease::Hold: return "hold";
    }
    // Reached only by a value outside the enumeration. With no default case in the switch,
    // compilers can warn when a new enumerator is not handled.
    return "linear";
}

Result<Scene> read_scene(const Json& value) {
    auto reader = TRY(open_closed(value, "struct Scene", kSceneMembers));
    Scene out;
    out.id = TRY(reader.string("id"));
    out.svg = TRY(reader.string("svg"));
    out.duration_ms = TRY(reader.u64("durationMs"));
    out.animations = TRY(reader.field("animations", [](const Json& v) { return json::read_array(v, read_animation); }));
    out.narration = TRY(reader.string("narration"));
    return out;
}

Result<std::vector<Scene>> read_scenes(const Json& value) { return json::read_array(value, read_scene); }

Result<std::vector<Scene>> read_scenes_text(std::string_view text) {
    return json::read_text(text, [](const Json& v) { return read_scenes(v); });
}

namespace {

// J is either OrderedJson or Json. The ease is always written, so a keyframe read without one
// comes back as "linear" and still compares equal after another read.
template <class J>
J keyframe_value(const Keyframe& k) {
    J out = J::object();
    out["t"] = k.t;
    out["value"] = k.value;
    out["ease"] = std::string(ease_name(k.ease));
    return out;
}

template <class J>
J scene_value(const Scene& scene) {
    J animations = J::array();
    for (const auto& a : scene.animations) {
        J keyframes = J::array();
        for (const auto& k : a.keyframes) keyframes.push_back(keyframe_value<J>(k));
        J animation = J::object();
        animation["target"] = a.target;
        animation["attribute"] = a.attribute;
        animation["keyframes"] = std::move(keyframes);
        animations.push_back(std::move(animation));
    }
    // In OrderedJson the order of these assignments is the order in the text, so moving a line
    // changes the output of scenes_to_compact_json. Json sorts by name instead: animations,
    // durationMs, id, narration, svg.
    J out = J::object();
    out["id"] = scene.id;
    out["svg"] = scene.svg;
    out["durationMs"] = scene.duration_ms;
    out["animations"] = std::move(animations);
    out["narration"] = scene.narration;
    return out;
}

} // namespace

std::string scenes_to_compact_json(const std::vector<Scene>& scenes) {
    // An empty list gives an empty array, not null, because the array is created before the loop.
    OrderedJson out = OrderedJson::array();
    for (const auto& scene : scenes) out.push_back(scene_value<OrderedJson>(scene));
    return json::dump(out);
}

Json scenes_to_json(const std::vector<Scene>& scenes) {
    Json out = Json::array();
    for (const auto& scene : scenes) out.push_back(scene_value<Json>(scene));
    return out;
}

} // namespace tovalo::services::agent_tools::explainer_video::scenes

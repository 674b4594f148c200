// Exit codes, JSON rendering and the tests that tell a tool output envelope
// from any other JSON.
#include "chat/timeline/tool_output/tool_output.hpp"

#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace tovalo::chat::timeline::tool_output {

using platform::json::Json;

namespace exit_code {

// Puts a failure code in front of the text: code 2 and "boom" give "Process exited with code
// 2\n\nboom". A null holder, a value that is no exit code and code 0 all leave the text as it is,
// so callers can pass on whatever their lookup found.
std::string with_exit_code(std::string text, const Json* holder) {
    if (!holder) return text;
    const auto code = exit_code_from_value(*holder);
    if (!code || *code == 0) return text;
    if (text.empty()) return "Process exited with code " + std::to_string(*code);
    return "Process exited with code " + std::to_string(*code) + "\n\n" + text;
}

// Indents by two spaces and keeps non-ASCII characters as they are instead of escaping them.
std::string render_json_value(const Json& value) {
    // Replacing invalid UTF-8 keeps the pretty form from failing, so the compact
    // fallback is never needed.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Looks at the top-level code first, then at the two spellings inside metadata; a JSON null counts
// as missing and lets the next place be tried. The result points into the envelope and must not
// outlive it.
const Json* envelope_exit_code(const Json& envelope) {
    if (!envelope.is_object()) return nullptr;
    const auto held = [](const Json& object, const char* key) -> const Json* {
        const auto it = object.find(key);
        return it == object.end() || it->is_null() ? nullptr : &*it;
    };
    if (const Json* code = held(envelope, "exit_code")) return code;
    const auto metadata = envelope.find("metadata");
    if (metadata == envelope.end() || !metadata->is_object()) return nullptr;
    if (const Json* code = held(*metadata, "exitCode")) return code;
    return held(*metadata, "exit_code");
}

// Reads integers and strings that hold one; fractions, booleans and everything else give no code.
std::optional<std::int64_t> exit_code_from_value(const Json& value) {
    // The JSON library reports unsigned numbers as integers too, so they are excluded here and get
    // the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        // A larger value would turn negative in the cast: 9223372036854775808 gives no code.
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsigned_value);
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = utils::text::trim(value.get_ref<const std::string&>());
    if (text.starts_with('+')) {
        text.remove_prefix(1);  // from_chars takes "-" but not "+"
        // Without this test "+-5" would be read as -5 once its plus sign is gone.
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty() || text.starts_with('+')) return std::nullopt;
    std::int64_t code = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
    // The whole text must be the number: "12abc" stops at the "a" and gives no code, and a value
    // too large for 64 bits reports an error.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return code;
}

} // namespace exit_code

namespace transport_evidence {

namespace {

// An object without a marker key needs at least one of these to be considered an envelope at all.
constexpr std::array<std::string_view, 8> kPayloadKeys{
    "output", "formatted_output", "aggregated_output", "content", "structuredContent", "stdout", "stderr", "exit_code"};
// One of these keys alone, whatever its value, makes an object count as an envelope. Adding a
// common word here would turn ordinary JSON into envelopes.
constexpr std::array<std::string_view, 13> kTransportMarkerKeys{
    "_meta",    "stderr",     "stdout",      "isError",          "chunk_id",         "metadata",
    "session_id", "annotations", "contentItems", "formatted_output", "structuredContent", "wall_time_seconds",
    "original_token_count"};
// Allowed beside the marker keys but too common to prove anything alone; they count only when the
// object has no foreign key.
constexpr std::array<std::string_view, 4> kFurtherRecognisedKeys{"output", "content", "aggregated_output",
                                                                 "exit_code"};
// Leaves out exit_code, since a bare code inside a string gives no output to unpack.
constexpr std::array<std::string_view, 8> kNestedPayloadKeys{
    "output", "formatted_output", "aggregated_output", "content", "contentItems", "structuredContent", "stdout",
    "stderr"};

template <std::size_t N>
bool is_one_of(std::string_view key, const std::array<std::string_view, N>& keys) {
    for (const auto candidate : keys) {
        if (candidate == key) return true;
    }
    return false;
}

// Only key names are compared, so a key holding null counts as present.
template <std::size_t N>
bool has_any_key(const Json& object, const std::array<std::string_view, N>& keys) {
    for (const auto& [key, value] : object.items()) {
        if (is_one_of(key, keys)) return true;
    }
    return false;
}

bool is_non_negative_integer(const Json& value) {
    // Testing for unsigned first keeps values beyond the signed 64-bit range away from the signed
    // read.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool is_non_blank_string(const Json& value) {
    return value.is_string() && !utils::text::is_blank(value.get_ref<const std::string&>());
}

// Here the values matter as well: a blank chunk_id or a negative session_id proves nothing, and
// one well-formed field of the four is enough.
bool has_exec_evidence(const Json& object) {
    const auto member = [&](const char* key) -> const Json* {
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    if (const Json* chunk = member("chunk_id"); chunk && is_non_blank_string(*chunk)) return true;
    if (const Json* session = member("session_id");
        session && (is_non_negative_integer(*session) || is_non_blank_string(*session))) {
        return true;
    }
    if (const Json* wall = member("wall_time_seconds"); wall && wall->is_number()) return true;
    const Json* tokens = member("original_token_count");
    return tokens && is_non_negative_integer(*tokens);
}

} // namespace

bool tool_output_object_has_transport_evidence(const Json& object) {
    return object.is_object() && has_any_key(object, kTransportMarkerKeys);
}

// Returns the value itself when it is an envelope, else null. {"output":"x"} passes because all
// its keys are known; {"output":"x","id":1} does not, as "id" is foreign and there is no content
// list to vouch for it.
const Json* recognized_tool_output_object(const Json& value) {
    if (!value.is_object()) return nullptr;
    if (tool_output_object_has_transport_evidence(value)) return &value;
    if (!has_any_key(value, kPayloadKeys)) return nullptr;
    bool every_key_recognised = true;
    for (const auto& [key, member] : value.items()) {
        if (!is_one_of(key, kTransportMarkerKeys) && !is_one_of(key, kFurtherRecognisedKeys)) {
            every_key_recognised = false;
            break;
        }
    }
    if (every_key_recognised) return &value;
    // Last chance for an object with foreign keys: a non-empty content array in which every
    // element is an object with a string "type".
    const auto content = value.find("content");
    if (content == value.end() || !content->is_array() || content->empty()) return nullptr;
    for (const auto& part : *content) {
        const auto type = part.is_object() ? part.find("type") : part.end();
        if (!part.is_object() || type == part.end() || !type->is_string()) return nullptr;
    }
    return &value;
}

// The strictest of the tests, for JSON found inside a string. {"output":"x","exit_code":0} fails
// for lack of exec evidence; with "chunk_id":"a1" added it passes.
bool nested_exec_transport_object_has_evidence(const Json& object) {
    if (!object.is_object() || !has_any_key(object, kNestedPayloadKeys)) return false;
    if (!has_exec_evidence(object)) return false;
    return object.contains("exit_code") || object.contains("session_id");
}

} // namespace transport_evidence

} // namespace tovalo::chat::timeline::tool_output

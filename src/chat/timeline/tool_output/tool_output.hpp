// Turns what a tool or a shell command returned into the text the timeline
// shows. Both agents often report a serialised envelope rather than the output
// itself: an object with "output" or "stdout"/"stderr" and an exit code, a list
// of typed content parts, an envelope inside a string, or a note about
// truncation followed by an envelope. Whatever is not recognised comes back as
// it was. Pure functions; nesting is bounded so hostile payloads cannot recurse
// without limit.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::timeline::tool_output {

// Envelope levels below the outermost value that are still decoded; deeper
// values are shown as pretty JSON.
inline constexpr std::size_t kMaxDecodingDepth = 5;

// The display text of a tool output; the text unchanged (untrimmed) when it is
// no envelope the decoders understand.
std::string decode_tool_output_container(std::string_view text);

namespace value_decoding {
// None when the value has no recognised shape.
std::optional<std::string> decode_tool_output_value(const nlohmann::json& value, std::size_t depth);
// Always a text: the decoded envelope, the string itself, or pretty JSON.
std::string decode_semantic_output(const nlohmann::json& value, std::size_t depth);
} // namespace value_decoding

namespace content_payload {
// The concatenated texts of a list made only of text parts; none otherwise or
// when they are all empty.
std::optional<std::string> decode_content_parts(const nlohmann::json& value);
bool is_text_content_part_type(std::string_view type);
} // namespace content_payload

namespace prefixed_container {
// "Output truncated …" followed by a blank line and an envelope: the note and
// the decoded envelope. None for any other shape.
std::optional<std::string> decode_prefixed_tool_output_container(std::string_view text);
} // namespace prefixed_container

namespace exit_code {
// The text led by "Process exited with code N" when the holder's code is not 0.
std::string with_exit_code(std::string text, const nlohmann::json* holder);
// Two-space pretty JSON, keys in byte order.
std::string render_json_value(const nlohmann::json& value);
// The envelope's "exit_code", else "exitCode" or "exit_code" of its "metadata".
const nlohmann::json* envelope_exit_code(const nlohmann::json& envelope);
// An integer, or a decimal text with an optional sign; nothing else.
std::optional<std::int64_t> exit_code_from_value(const nlohmann::json& value);
} // namespace exit_code

namespace transport_evidence {
// The object when it is a tool output envelope, else null.
const nlohmann::json* recognized_tool_output_object(const nlohmann::json& value);
bool tool_output_object_has_transport_evidence(const nlohmann::json& object);
// For objects found inside a string: only an exec-style envelope (a chunk id,
// session id, wall time or token count, and an exit code or session id) is
// decoded, so that ordinary JSON an agent printed stays as it is.
bool nested_exec_transport_object_has_evidence(const nlohmann::json& object);
} // namespace transport_evidence

} // namespace tovalo::chat::timeline::tool_output

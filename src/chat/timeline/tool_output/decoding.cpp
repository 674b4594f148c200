/*
 * Turns the raw text of a tool output into the text to show. The trimmed text is parsed as JSON
 * first; a text that is not JSON is tried as a truncation note followed by an envelope, and
 * whatever neither way decodes comes back unchanged, outer white space included. Envelope and
 * payload decoding call each other, because a payload may itself hold an envelope as JSON or as a
 * string of JSON. An empty optional means "not recognised, fall back", while an empty string means
 * an envelope that holds nothing to show.
 */
#include "chat/timeline/tool_output/tool_output.hpp"

#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <array>
#include <utility>

namespace tovalo::chat::timeline::tool_output {

using platform::json::Json;

namespace {

// The pointer leads into the given object, so it is usable only while that object lives unchanged.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Treats a JSON null like a missing key, so callers move on to their next candidate.
const Json* present_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

bool every_element_is_typed(const Json& array) {
    for (const auto& element : array) {
        const Json* type = element.is_object() ? member(element, "type") : nullptr;
        if (!type || !type->is_string()) return false;
    }
    return true;
}

// Text parts concatenated, else the pretty JSON of a list of typed parts.
std::optional<std::string> decode_part_list(const Json& array) {
    if (auto text = content_payload::decode_content_parts(array)) return text;
    // A list with an untyped element, such as [1, 2], is ordinary data and not a part list, so it
    // stays undecoded here.
    if (!array.empty() && every_element_is_typed(array)) return exit_code::render_json_value(array);
    return std::nullopt;
}

// A stream member as shown: a string as it is, anything else but null as JSON.
std::string stream_text(const Json& envelope, const char* key) {
    const Json* value = present_member(envelope, key);
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    return exit_code::render_json_value(*value);
}

std::string process_streams(const Json& envelope) {
    const std::string stdout_text = stream_text(envelope, "stdout");
    const std::string stderr_text = stream_text(envelope, "stderr");
    std::string combined;
    // Standard output comes before standard error with one blank line between them: "a" and "b"
    // give "a\n\nb". With only one of them filled no separator is added.
    if (!stdout_text.empty() && !stderr_text.empty()) combined = stdout_text + "\n\n" + stderr_text;
    else combined = stdout_text.empty() ? stderr_text : stdout_text;
    const Json* code_holder = member(envelope, "exit_code");
    return exit_code::with_exit_code(std::move(combined), code_holder);
}

// The largest position of a "{" after a blank line (and only white space), else
// the first "{" that starts a line after the first one.
std::optional<std::size_t> envelope_start(std::string_view text) {
    // Walks back from the last brace, since braces inside the JSON come later than the one that
    // opens it. In a note, a blank line and {"a":{}}, the inner brace follows a colon, so its gap
    // is empty and the outer one is taken. Position 0 ends the loop explicitly, because p - 1
    // would wrap round and start the search again from the end.
    for (std::size_t p = text.rfind('{'); p != std::string_view::npos; p = p == 0 ? std::string_view::npos : text.rfind('{', p - 1)) {
        const std::string_view before = text.substr(0, p);
        const std::string_view gap = before.substr(utils::text::trim_end(before).size());
        if (gap.find("\n\n") != std::string_view::npos || gap.find("\r\n\r\n") != std::string_view::npos) return p;
    }
    const std::size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view after = text.substr(line_end + 1);
    const std::string_view rest = utils::text::trim_start(after);
    if (!rest.starts_with('{')) return std::nullopt;
    // The rest is a suffix of the text, so the difference in length is the brace's position: after
    // a 16-character first line, its line feed and two spaces it is 19.
    return text.size() - rest.size();
}

bool mentions_truncation(std::string_view note) {
    std::string lowered(note);
    for (char& c : lowered) c = platform::text::ascii_lower(c);
    return lowered.find("truncat") != std::string::npos || lowered.find("omitted") != std::string::npos;
}

} // namespace

std::string decode_tool_output_container(std::string_view text) {
    const std::string_view trimmed = utils::text::trim(text);
    if (auto value = platform::json::parse(trimmed)) {
        // JSON that is no recognised envelope is not tried as a prefixed container; it falls
        // through to the original text.
        if (auto decoded = value_decoding::decode_tool_output_value(*value, 0)) return std::move(*decoded);
    } else if (auto decoded = prefixed_container::decode_prefixed_tool_output_container(trimmed)) {
        return std::move(*decoded);
    }
    return std::string(text);
}

namespace value_decoding {

std::optional<std::string> decode_tool_output_value(const Json& value, std::size_t depth) {
    // Past the limit the value counts as not recognised, which leaves the fallback to the caller.
    if (depth > kMaxDecodingDepth) return std::nullopt;
    if (value.is_array()) return decode_part_list(value);
    const Json* envelope = transport_evidence::recognized_tool_output_object(value);
    if (!envelope) return std::nullopt;
    const Json* code_holder = exit_code::envelope_exit_code(*envelope);

    // The first key that decodes to non-empty text wins; missing, null and empty ones pass on to
    // the next. Every nested payload goes one level deeper, which is what makes the depth limit
    // work.
    for (const char* key : {"output", "formatted_output", "aggregated_output"}) {
        const Json* output = present_member(*envelope, key);
        if (!output) continue;
        std::string decoded = decode_semantic_output(*output, depth + 1);
        if (!decoded.empty()) return exit_code::with_exit_code(std::move(decoded), code_holder);
    }

    // "content": null means no content, even when "contentItems" is there.
    const Json* content = envelope->contains("content") ? member(*envelope, "content") : member(*envelope, "contentItems");
    if (content && !content->is_null()) {
        // An array here must be a part list; any other array decodes to nothing and lets
        // structuredContent have its turn.
        std::optional<std::string> decoded =
            content->is_array() ? decode_part_list(*content) : decode_semantic_output(*content, depth + 1);
        if (decoded && !decoded->empty()) return exit_code::with_exit_code(std::move(*decoded), code_holder);
    }

    if (const Json* structured = present_member(*envelope, "structuredContent")) {
        std::string decoded = decode_semantic_output(*structured, depth + 1);
        if (!decoded.empty()) return exit_code::with_exit_code(std::move(decoded), code_holder);
    }

    if (envelope->contains("stdout") || envelope->contains("stderr") || envelope->contains("exit_code")) {
        return process_streams(*envelope);
    }
    // A recognised envelope without any payload still gives a result, so its raw JSON is not
    // shown: {"metadata":{"exitCode":2}} becomes "Process exited with code 2".
    return exit_code::with_exit_code({}, code_holder);
}

// Unlike decode_tool_output_value this always has an answer: what cannot be decoded is returned as
// its own text or as rendered JSON.
std::string decode_semantic_output(const Json& value, std::size_t depth) {
    if (depth > kMaxDecodingDepth) return exit_code::render_json_value(value);
    if (!value.is_string()) {
        if (auto decoded = decode_tool_output_value(value, depth)) return std::move(*decoded);
        return exit_code::render_json_value(value);
    }
    const std::string& text = value.get_ref<const std::string&>();
    auto nested = platform::json::parse(utils::text::trim(text));
    if (!nested) {
        if (auto decoded = prefixed_container::decode_prefixed_tool_output_container(text)) return std::move(*decoded);
        return text;
    }
    // A command may itself print JSON, so an object inside a string is unpacked only with evidence
    // of an exec transport; otherwise the string is shown exactly as printed.
    if (nested->is_object() && !transport_evidence::nested_exec_transport_object_has_evidence(*nested)) return text;
    // The depth is passed on as it is, because the step from an envelope to its payload has
    // already added one.
    if (auto decoded = decode_tool_output_value(*nested, depth)) return std::move(*decoded);
    return text;
}

} // namespace value_decoding

namespace content_payload {

bool is_text_content_part_type(std::string_view type) {
    return type == "text" || type == "input_text" || type == "inputText" || type == "output_text" ||
           type == "outputText";
}

// A single part of another type rejects the whole list, so that no part vanishes silently from the
// joined text; decode_part_list can then show the list as JSON.
std::optional<std::string> decode_content_parts(const Json& value) {
    if (!value.is_array() || value.empty()) return std::nullopt;
    std::string text;
    for (const auto& part : value) {
        const Json* type = part.is_object() ? member(part, "type") : nullptr;
        if (!type || !type->is_string() || !is_text_content_part_type(type->get_ref<const std::string&>())) {
            return std::nullopt;
        }
        // Takes only the first of these members that is a string, so a part carrying its text
        // under two keys is not shown twice. Parts are joined without a separator.
        for (const char* key : {"text", "output_text", "content"}) {
            const Json* piece = member(part, key);
            if (piece && piece->is_string()) {
                text += piece->get_ref<const std::string&>();
                break;
            }
        }
    }
    if (text.empty()) return std::nullopt;
    return text;
}

} // namespace content_payload

namespace prefixed_container {

std::optional<std::string> decode_prefixed_tool_output_container(std::string_view text) {
    const auto start = envelope_start(text);
    if (!start) return std::nullopt;
    const std::string_view note = utils::text::trim_end(text.substr(0, *start));
    // Without a truncation note, text followed by JSON is taken for ordinary output and left
    // alone.
    if (!mentions_truncation(note)) return std::nullopt;
    auto envelope = platform::json::parse(text.substr(*start));
    // Asks for a transport marker key, which is stricter than for a whole-text envelope: an object
    // with just "output" is not enough after a note.
    if (!envelope || !envelope->is_object() || !transport_evidence::tool_output_object_has_transport_evidence(*envelope)) {
        return std::nullopt;
    }
    auto decoded = value_decoding::decode_tool_output_value(*envelope, 0);
    if (!decoded) return std::nullopt;
    // The note is kept in front of the decoded text, so the reader still learns of the cut:
    // "Output truncated" before {"stdout":"ok"} gives "Output truncated\nok". With nothing decoded
    // the note stands alone.
    if (decoded->empty()) return std::string(note);
    if (note.empty()) return decoded;
    return std::string(note) + "\n" + *decoded;
}

} // namespace prefixed_container

} // namespace tovalo::chat::timeline::tool_output

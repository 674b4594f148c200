#include "agents/codex/rows/custom_tool_call/javascript_arguments.hpp"

#include "agents/codex/rows/custom_tool_call/javascript_string.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <vector>

namespace tovalo::agents::codex::rows::custom_tool_call::javascript_arguments {

namespace {

// RE2 has no extended syntax: the patterns are written compactly. A field: at
// the start, or after "," or "{", the key bare or in double quotes, a colon and
// one string literal in double quotes, single quotes or backticks.
// The key stands twice in the pattern, between the three parts below.
constexpr std::string_view kFieldPatternStart = R"((?s)(?:^|[,{])\s*(?:")";
constexpr std::string_view kFieldPatternBetweenKeys = R"("|)";
constexpr std::string_view kFieldPatternEnd =
    R"()\s*:\s*(?P<value>"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`(?:[^`\\]|\\.)*`))";
constexpr std::string_view kPlanArrayPattern = R"((?:"plan"|plan)\s*:\s*\[)";

std::unique_ptr<RE2> compile_pattern(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) return nullptr;
    return re;
}

std::unique_ptr<RE2> compile_field_pattern(std::string_view key) {
    std::string pattern(kFieldPatternStart);
    pattern.append(key).append(kFieldPatternBetweenKeys).append(key).append(kFieldPatternEnd);
    return compile_pattern(pattern);
}

// The keys this module looks up itself are compiled once per process; any
// other key is compiled for its call.
const RE2* field_pattern(std::string_view key, std::unique_ptr<RE2>& compiled_for_call) {
    static const std::unique_ptr<RE2> explanation = compile_field_pattern("explanation");
    static const std::unique_ptr<RE2> step = compile_field_pattern("step");
    static const std::unique_ptr<RE2> status = compile_field_pattern("status");
    if (key == "explanation") return explanation.get();
    if (key == "step") return step.get();
    if (key == "status") return status.get();
    compiled_for_call = compile_field_pattern(key);
    return compiled_for_call.get();
}

const RE2* plan_array_pattern() {
    static const std::unique_ptr<RE2> pattern = compile_pattern(kPlanArrayPattern);
    return pattern.get();
}

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// The position of the `close` that ends the bracket opened just before
// `from`, skipping string literals and nested pairs; none when the text ends first.
std::optional<std::size_t> closing_bracket(std::string_view text, std::size_t from, char open, char close) {
    std::size_t depth = 1;
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (is_quote(c)) {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
            if (j >= text.size()) return std::nullopt;
            i = j + 1;
            continue;
        }
        if (c == open) {
            ++depth;
        } else if (c == close) {
            if (depth == 1) return i;
            --depth;
        }
        ++i;
    }
    return std::nullopt;
}

// The bodies of the top-level object literals of an array body, in order; an
// object that does not close ends the list.
std::vector<std::string_view> object_bodies(std::string_view array_body) {
    std::vector<std::string_view> bodies;
    std::size_t pos = 0;
    while (true) {
        const auto open = array_body.find('{', pos);
        if (open == std::string_view::npos) break;
        const auto close = closing_bracket(array_body, open + 1, '{', '}');
        if (!close) break;
        bodies.push_back(array_body.substr(open + 1, *close - open - 1));
        pos = *close + 1;
    }
    return bodies;
}

} // namespace

std::optional<std::string> javascript_field_value(std::string_view code, std::string_view key) {
    std::unique_ptr<RE2> compiled_for_call;
    const RE2* pattern = field_pattern(key, compiled_for_call);
    if (pattern == nullptr) return std::nullopt;
    std::array<re2::StringPiece, 2> groups;
    if (!pattern->Match(piece(code), 0, code.size(), RE2::UNANCHORED, groups.data(), groups.size())) {
        return std::nullopt;
    }
    const auto decoded = javascript_string::decode_javascript_string(std::string_view(groups[1].data(), groups[1].size()));
    if (!decoded) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*decoded);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> extracted_update_plan_details(std::string_view code) {
    const RE2* pattern = plan_array_pattern();
    if (pattern == nullptr) return std::nullopt;
    re2::StringPiece match;
    if (!pattern->Match(piece(code), 0, code.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
    const auto body_start = static_cast<std::size_t>(match.data() - code.data()) + match.size();
    const auto body_end = closing_bracket(code, body_start, '[', ']');
    if (!body_end) return std::nullopt;
    const std::string_view array_body = code.substr(body_start, *body_end - body_start);

    platform::json::OrderedJson plan = platform::json::OrderedJson::array();
    for (const std::string_view object : object_bodies(array_body)) {
        auto step = javascript_field_value(object, "step");
        if (!step) continue;
        auto status = javascript_field_value(object, "status");
        if (!status) continue;
        platform::json::OrderedJson entry = platform::json::OrderedJson::object();
        entry["status"] = std::move(*status);
        entry["step"] = std::move(*step);
        plan.push_back(std::move(entry));
    }
    if (plan.empty()) return std::nullopt;

    platform::json::OrderedJson arguments = platform::json::OrderedJson::object();
    arguments["explanation"] = javascript_field_value(code, "explanation").value_or("");
    arguments["plan"] = std::move(plan);
    return platform::json::dump(arguments);
}

} // namespace tovalo::agents::codex::rows::custom_tool_call::javascript_arguments

/*
 * Turns the loosely shaped results of tool calls into texts, numbers and labels. The functions
 * hold no state; those that may not recognise their input return an empty optional, so that the
 * caller can choose another presentation. Integers are checked against their target range before
 * they are narrowed. The strictest reader is read_file_text: it removes reminder blocks and then
 * refuses the whole listing if a single line lacks its number.
 */
#include "agents/claude/projection/tools/results.hpp"

#include "agents/claude/projection/json_fields.hpp"
#include "agents/claude/projection/tools/labels.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace tovalo::agents::claude::projection::tools::results {

namespace {

constexpr std::string_view kResultsReminderOpen = "<system-reminder>";
constexpr std::string_view kResultsReminderClose = "</system-reminder>";
constexpr std::string_view kResultsErrorOpen = "<tool_use_error>";
constexpr std::string_view kResultsErrorClose = "</tool_use_error>";
constexpr std::string_view kResultsArrow = "\u2192";

// A value above 4294967295 counts as absent; a plain cast would wrap it into a wrong line number.
std::optional<std::uint32_t> results_line_number(const nlohmann::json& file, std::string_view key) {
    const auto value = fields::unsigned_integer(file, key);
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Cuts each block together with its tags, so "a<system-reminder>x</system-reminder>b" becomes
// "ab". The first closing tag ends a block, whatever was opened inside it. Without a closing tag
// the rest of the text is dropped.
std::string results_without_reminders(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    while (true) {
        const auto open = text.find(kResultsReminderOpen, from);
        if (open == std::string_view::npos) {
            out.append(text.substr(from));
            return out;
        }
        out.append(text.substr(from, open - from));
        const auto close = text.find(kResultsReminderClose, open);
        if (close == std::string_view::npos) return out;
        from = close + kResultsReminderClose.size();
    }
}

// Milliseconds from seconds, halves away from zero, saturated; NaN is 0.
std::int64_t results_seconds_to_ms(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    // NaN has to be handled before the limits, since it compares false with both and would reach
    // the cast. Converting a double outside the integer's range is undefined, which is why the
    // limits, infinities included, are handled before the cast too.
    if (std::isnan(ms)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (ms >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

} // namespace

std::string result_text(const nlohmann::json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return {};
    std::string text;
    bool first = true;
    for (const auto& item : content) {
        // The separator goes before every item but the first, so an item without text still takes
        // up a line. A text "a", a text item with no "text" member and an image give "a", an empty
        // line and "[image]".
        if (!first) text.push_back('\n');
        first = false;
        const std::string* type = fields::text(item, "type");
        if (type == nullptr) {
            text.append("[content]");
        } else if (*type == "text") {
            if (const std::string* part = fields::text(item, "text")) text.append(*part);
        } else if (*type == "tool_reference") {
            if (const std::string* name = fields::text(item, "tool_name")) text.append(*name);
        } else {
            text.append(fmt::format("[{}]", *type));
        }
    }
    return text;
}

std::string error_text(std::string_view text) {
    std::string_view trimmed = utils::text::trim(text);
    // The length has to cover both tags, 16 + 17 = 33 characters, or the unsigned subtraction
    // below would wrap. An element with nothing inside has exactly 33 and gives the empty text.
    if (trimmed.size() > kResultsErrorOpen.size() - 1 && trimmed.starts_with(kResultsErrorOpen) &&
        trimmed.size() > kResultsErrorOpen.size() + kResultsErrorClose.size() - 1 &&
        trimmed.ends_with(kResultsErrorClose)) {
        trimmed = trimmed.substr(kResultsErrorOpen.size(),
                                 trimmed.size() - kResultsErrorOpen.size() - kResultsErrorClose.size());
    }
    // Trims again, because removing the tags can expose blanks that stood just inside them.
    return std::string(utils::text::trim(trimmed));
}

std::optional<ReadLines> read_lines(const nlohmann::json& record) {
    if (!fields::text_is(record, "type", "text")) return std::nullopt;
    const nlohmann::json& file = fields::member_or_null(record, "file");
    const auto start = results_line_number(file, "startLine");
    const auto count = results_line_number(file, "numLines");
    const auto total = results_line_number(file, "totalLines");
    // The range is given whole or not at all; one missing or oversized number discards the other
    // two.
    if (!start || !count || !total) return std::nullopt;
    return ReadLines{*start, *count, *total};
}

// "durationMs" takes precedence. If it is absent, fractional, not a number or too large for a
// signed 64-bit value, "durationSeconds" is tried instead.
std::optional<std::int64_t> run_time_ms(const nlohmann::json& record) {
    if (const nlohmann::json* ms = fields::member(record, "durationMs")) {
        // The JSON library reports unsigned values as integers too, so they are told apart here
        // and range-checked in the next branch.
        if (ms->is_number_integer() && !ms->is_number_unsigned()) return ms->get<std::int64_t>();
        if (ms->is_number_unsigned() && ms->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
            return static_cast<std::int64_t>(ms->get<std::uint64_t>());
        }
    }
    if (const nlohmann::json* seconds = fields::member(record, "durationSeconds");
        seconds != nullptr && seconds->is_number()) {
        return results_seconds_to_ms(seconds->get<double>());
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::uint32_t>> read_file_text(std::string_view text) {
    // Reminders have to go first: their lines carry no number and would make the whole listing
    // fail.
    const std::string cleaned = results_without_reminders(text);
    std::string_view rest = cleaned;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    std::string out;
    std::optional<std::uint32_t> first_number;
    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto end = rest.find('\n', start);
        std::string_view line = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Removes the padding before the number. A blank line between numbered ones ends up empty
        // here and is refused by the digit check.
        line = utils::text::trim_start(line);
        const char* digits_end = line.data();
        while (digits_end != line.data() + line.size() && *digits_end >= '0' && *digits_end <= '9') ++digits_end;
        if (digits_end == line.data()) return std::nullopt;
        std::uint32_t number = 0;
        const auto parsed = std::from_chars(line.data(), digits_end, number);
        // Digits that do not fit in 32 bits make the listing fail as well.
        if (parsed.ec != std::errc() || parsed.ptr != digits_end) return std::nullopt;
        std::string_view after = line.substr(static_cast<std::size_t>(digits_end - line.data()));
        // Exactly one separator is removed, so the file's own indentation survives: after the
        // number 3, two tabs and "x" leave one tab and "x". Later numbers are parsed but not
        // compared with the first, so gaps between them go unnoticed.
        if (after.starts_with('\t')) {
            after.remove_prefix(1);
        } else if (after.starts_with(kResultsArrow)) {
            after.remove_prefix(kResultsArrow.size());
        } else {
            return std::nullopt;
        }
        // Tests the number instead of the output, because a first file line that is empty leaves
        // the output empty and would lose its line break. For the same reason the number is stored
        // only after this test.
        if (first_number) out.push_back('\n');
        if (!first_number) first_number = number;
        out.append(after);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::pair{std::move(out), *first_number};
}

std::string image_label(std::optional<std::string_view> read_path, std::string_view attachment_name,
                        std::size_t number) {
    std::string label;
    if (read_path) {
        label = labels::file_name(*read_path);
    } else if (const auto dot = attachment_name.rfind('.'); dot != std::string_view::npos) {
        // The extension is what follows the last dot, so "shot.tar.gz" gives "Image.gz".
        label = fmt::format("Image.{}", attachment_name.substr(dot + 1));
    } else {
        label = "Image";
    }
    // `number` counts from zero: image 0 keeps the bare label and image 1 gets " (2)".
    if (number > 0) return fmt::format("{} ({})", label, number + 1);
    return label;
}

std::optional<std::int64_t> reported_exit_code(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utils::text::trim(line);
    constexpr std::string_view kPrefix = "Exit code ";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    std::string_view number = line.substr(kPrefix.size());
    // from_chars accepts a minus sign but no plus, so the plus is removed by hand. "+-5" then
    // needs its own refusal, or it would be read as -5.
    if (number.starts_with('+')) {
        number.remove_prefix(1);
        if (number.starts_with('-')) return std::nullopt;
    }
    std::int64_t code = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), code);
    // The number has to reach the end of the line: "Exit code 1 (killed)" reports no code.
    if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size()) return std::nullopt;
    return code;
}

} // namespace tovalo::agents::claude::projection::tools::results

/*
 * Reads single argument members and shortens agent text for display on one line. The argument
 * readers share member(), which gives null for a missing object, a non-object or an absent key,
 * leaving them only the type check. first_non_empty_line returns a view into its input, which must
 * outlive the result, while bounded_text, sentence_case and failure_reason return strings of their
 * own.
 */
#include "chat/presentation/content/app_tools/known_tools/text.hpp"

#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tovalo::chat::presentation::content::app_tools::known_tools::text {

namespace {

const nlohmann::json* member(const nlohmann::json* arguments, std::string_view key) {
    if (arguments == nullptr || !arguments->is_object()) return nullptr;
    const auto it = arguments->find(key);
    return it == arguments->end() ? nullptr : &*it;
}

// Folds only A to Z and compares other bytes exactly, so the result does not depend on the locale.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

} // namespace

std::optional<std::uint64_t> argument_u64(const nlohmann::json* arguments, std::string_view key) {
    const auto* value = member(arguments, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // The JSON parser stores non-negative integers as unsigned, so this accepts signed values set
    // from code. Negative numbers and fractions are refused.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::string> argument_string(const nlohmann::json* arguments, std::string_view key) {
    const auto* value = member(arguments, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto trimmed = utils::text::trim(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Only a JSON `true` counts; the string "true" and the number 1 read as false, like an absent
// member.
bool argument_flag(const nlohmann::json* arguments, std::string_view key) {
    const auto* value = member(arguments, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string bounded_text(std::string_view text, std::size_t max_chars) {
    const auto trimmed = utils::text::trim(text);
    const auto head = utils::text::first_chars(trimmed, max_chars);
    // Equal sizes mean nothing was cut. Otherwise the ellipsis comes on top of the limit: with a
    // limit of 6, "hello world" is cut to "hello ", loses its trailing space and becomes "hello…".
    if (head.size() == trimmed.size()) return std::string(trimmed);
    return fmt::format("{}…", utils::text::trim_end(head));
}

std::string sentence_case(std::string_view text) {
    std::string joined;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find_first_of("_-");
        const auto piece = rest.substr(0, end);
        // Skipping empty pieces keeps repeated or outer separators from adding spaces:
        // `_in__progress-` gives "In progress".
        if (!piece.empty()) {
            if (!joined.empty()) joined += ' ';
            joined += piece;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return utils::text::upper_case_first(joined);
}

std::optional<std::string_view> first_non_empty_line(std::string_view text) {
    while (true) {
        const auto end = text.find('\n');
        const auto line = utils::text::trim(text.substr(0, end));
        if (!line.empty()) return line;
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::string> failure_reason(std::string_view text) {
    auto line = first_non_empty_line(text);
    if (!line) return std::nullopt;
    constexpr std::string_view kMarker = "` failed: ";
    if (line->starts_with("Browser `")) {
        const auto at = line->find(kMarker);
        // The prefix "Browser `" is 9 characters long, so a marker found at 8 would reuse its
        // opening tick as the closing one. "Browser `open` failed: no tab" is reduced to "no tab".
        if (at != std::string_view::npos && at >= 9) line->remove_prefix(at + kMarker.size());
    }
    std::string without_ticks;
    for (const char c : *line) {
        if (c != '`') without_ticks += c;
    }
    const auto trimmed = utils::text::trim(without_ticks);
    // Dropping the ticks can leave nothing, as with a line of only "```", so emptiness is checked
    // again.
    if (trimmed.empty()) return std::nullopt;
    return bounded_text(trimmed, kLineMaxChars);
}

bool is_notification_acknowledgement(const std::optional<std::string>& text) {
    if (!text) return false;
    // Trailing full stops are dropped before comparing, so "Mobile notification requested."
    // matches, while a sentence with further words does not.
    auto trimmed = utils::text::trim(*text);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    return ascii_equal_ignoring_case(trimmed, "Mobile notification requested");
}

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::text

#include "services/agent_tools/user_browser/results/reading.hpp"

#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tovalo::services::agent_tools::user_browser::results {

namespace text_utils = tovalo::utils::text;

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

void write_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ',';
                first = false;
                out += json_string(key);
                out += ':';
                write_json(out, element);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write_json(out, element);
            }
            out += ']';
            return;
        }
        case Json::value_t::string: out += json_string(value.get_ref<const std::string&>()); return;
        case Json::value_t::number_float: out += format_float(value.get<double>()); return;
        case Json::value_t::binary:
        case Json::value_t::discarded: out += "null"; return;
        default: out += value.dump(); return;
    }
}

} // namespace

std::optional<std::int64_t> signed_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

bool present(const Json& value, std::string_view key) { return member(value, key) != nullptr; }

std::optional<std::string_view> text(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string_view(m->get_ref<const std::string&>());
}

std::optional<std::string_view> trimmed(const Json& value, std::string_view key) {
    auto raw = text(value, key);
    if (!raw) return std::nullopt;
    auto t = text_utils::trim(*raw);
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::uint64_t> unsigned_number(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    // A parser may hold "-0" or a value built in code as a signed integer.
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> signed_number(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    if (!m) return std::nullopt;
    return signed_integer(*m);
}

std::optional<bool> flag(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

bool is_true(const Json& value, std::string_view key) { return flag(value, key) == true; }

const Json* non_empty_array(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    if (!m || !m->is_array() || m->empty()) return nullptr;
    return m;
}

std::string_view yes_no(bool value) { return value ? "yes" : "no"; }

std::string json_string(std::string_view text) {
    // The JSON writer escapes exactly what the JSON form asks for and replaces
    // invalid UTF-8 rather than passing broken bytes to the agent.
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string format_float(double value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc{}) return "null";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));

    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    auto exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    // value = digits x 10^k; the decimal point sits after the first kk digits.
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

std::string json_form(const Json& value) {
    std::string out;
    write_json(out, value);
    return out;
}

std::size_t char_count(std::string_view text) {
    return utils::text::char_count(text);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    return utils::text::first_chars(text, count);
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit) {
    auto head = first_chars(text, limit);
    if (head.size() == text.size()) return std::string(text);
    std::string out(head);
    out += kEllipsis;
    return out;
}

std::string counted(std::uint64_t count, std::string_view noun) {
    return count == 1 ? fmt::format("{} {}", count, noun) : fmt::format("{} {}s", count, noun);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string join_lines(const Lines& lines) { return join(lines, "\n"); }

void append_lines(Lines& lines, Lines more) {
    for (auto& line : more) lines.push_back(std::move(line));
}

void append_section(Lines& lines, Lines extra) {
    if (extra.empty()) return;
    lines.emplace_back();
    append_lines(lines, std::move(extra));
}

} // namespace tovalo::services::agent_tools::user_browser::results

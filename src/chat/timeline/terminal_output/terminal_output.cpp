#include "chat/timeline/terminal_output/terminal_output.hpp"
#include "utils/numbers/saturating.hpp"

#include "utils/text/unicode.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace tovalo::chat::timeline::terminal_output {

namespace {

constexpr char32_t BEL = 0x07;
constexpr char32_t BS = 0x08;
constexpr char32_t TAB = 0x09;
constexpr char32_t LF = 0x0A;
constexpr char32_t CR = 0x0D;
constexpr char32_t CAN = 0x18;
constexpr char32_t SUB = 0x1A;
constexpr char32_t ESC = 0x1B;
constexpr char32_t DEL = 0x7F;
constexpr char32_t DCS = 0x90;
constexpr char32_t SOS = 0x98;
constexpr char32_t CSI = 0x9B;
constexpr char32_t ST = 0x9C;
constexpr char32_t OSC = 0x9D;
constexpr char32_t PM = 0x9E;
constexpr char32_t APC = 0x9F;

constexpr std::size_t kGrowthPerCharacter = 4;
constexpr std::size_t kGrowthAllowance = 65536;
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Calls `visit(char32_t)` for each character; a maximal invalid subpart is one U+FFFD.
template <class F>
void for_each_character(std::string_view text, F&& visit) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t length = 0;
        const auto c = utils::text::decode_utf8(text, offset, length);
        visit(c.value_or(utils::text::kReplacementCharacter));
        offset += length;
    }
}

std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for_each_character(text, [&count](char32_t) { ++count; });
    return count;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for_each_character(text, [&out](char32_t c) { out.push_back(c); });
    return out;
}

bool is_control_string_introducer(char32_t c) { return c == DCS || c == SOS || c == PM || c == APC; }
bool is_escape_string_introducer(char32_t c) { return c == U'P' || c == U'X' || c == U'^' || c == U'_'; }
bool is_final_byte(char32_t c) { return c >= 0x40 && c <= 0x7E; }
bool is_dropped_control(char32_t c) { return c < 0x20 || (c >= DEL && c <= APC); }

// Skips a control string (or, with `bell_ends`, an OSC string) that starts at
// `i`; returns the position after its terminator, or the end of the text. An
// ESC not followed by "\" is dropped and what follows it examined again.
std::size_t skip_string(std::u32string_view text, std::size_t i, bool bell_ends) {
    while (i < text.size()) {
        const char32_t c = text[i++];
        if (c == CAN || c == SUB || c == ST || (bell_ends && c == BEL)) return i;
        if (c == ESC && i < text.size() && text[i] == U'\\') return i + 1;
    }
    return text.size();
}

// An optional "+" and only digits; more digits than fit saturate.
std::optional<std::size_t> parse_parameter(std::u32string_view piece) {
    if (piece.starts_with(U'+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::size_t value = 0;
    for (const char32_t c : piece) {
        if (c < U'0' || c > U'9') return std::nullopt;
        const std::size_t digit = c - U'0';
        value = value > (kSizeMax - digit) / 10 ? kSizeMax : value * 10 + digit;
    }
    return value;
}

// The first piece between ";" that reads as a number, after any leading "?".
std::optional<std::size_t> sequence_parameter(std::u32string_view parameters) {
    const auto first = parameters.find_first_not_of(U'?');
    parameters.remove_prefix(first == std::u32string_view::npos ? parameters.size() : first);
    while (true) {
        const auto end = parameters.find(U';');
        if (auto value = parse_parameter(parameters.substr(0, end))) return value;
        if (end == std::u32string_view::npos) return std::nullopt;
        parameters.remove_prefix(end + 1);
    }
}

} // namespace

std::size_t CommandOutputTerminal::growth_limit_for(std::string_view text) {
    const std::size_t characters = count_characters(text);
    const std::size_t scaled =
        characters > kSizeMax / kGrowthPerCharacter ? kSizeMax : characters * kGrowthPerCharacter;
    return utils::numbers::saturating_add(scaled, kGrowthAllowance);
}

CommandOutputTerminal::CommandOutputTerminal(std::size_t growth_limit) : growth_left_(growth_limit) {}

// The cursor row always has its line: only a cursor-down or a line feed move
// the row past the last line, and both create the lines they reach.
std::u32string& CommandOutputTerminal::cursor_line() { return lines_[row_]; }

void CommandOutputTerminal::write(char32_t c) {
    std::u32string& line = cursor_line();
    if (column_ > line.size()) {
        const std::size_t padding = std::min(column_ - line.size(), growth_left_);
        column_ = line.size() + padding;
        line.append(padding, U' ');
        growth_left_ -= padding;
    }
    if (column_ < line.size()) {
        line[column_] = c;
    } else {
        line.push_back(c);
    }
    if (column_ < blank_start_[row_] && c != U' ') written_in_blank_.emplace(row_, column_);
    ++column_;
}

// One line per line feed at most, so these lines are bounded by the input itself.
void CommandOutputTerminal::line_feed() {
    ++row_;
    if (row_ == lines_.size()) {
        lines_.emplace_back();
        blank_start_.push_back(0);
    }
    column_ = 0;
}

void CommandOutputTerminal::move_down(std::size_t count) {
    const std::size_t last = lines_.size() - 1;
    const std::size_t target = std::min(utils::numbers::saturating_add(row_, count), utils::numbers::saturating_add(last, growth_left_));
    if (target > last) {
        growth_left_ -= target - last;
        lines_.resize(target + 1);
        blank_start_.resize(target + 1, 0);
    }
    row_ = target;
}

void CommandOutputTerminal::move_right_to(std::size_t column) {
    column_ = std::min(column, utils::numbers::saturating_add(cursor_line().size(), growth_left_));
}

// Blanks the cursor line before the cursor. Cells already blanked are not
// visited again; only those written since are, through `written_in_blank_`.
void CommandOutputTerminal::erase_to_cursor() {
    std::u32string& line = cursor_line();
    const std::size_t end = std::min(column_, line.size());
    std::size_t& blank = blank_start_[row_];
    const std::size_t first_written = std::min(end, blank);
    auto it = written_in_blank_.lower_bound({row_, 0});
    while (it != written_in_blank_.end() && it->first == row_ && it->second < first_written) {
        line[it->second] = U' ';
        it = written_in_blank_.erase(it);
    }
    if (end > blank) {
        std::fill(line.begin() + static_cast<std::ptrdiff_t>(blank), line.begin() + static_cast<std::ptrdiff_t>(end), U' ');
        blank = end;
    }
}

// The cursor line is cut to `column` characters.
void CommandOutputTerminal::forget_written_from(std::size_t column) {
    blank_start_[row_] = std::min(blank_start_[row_], column);
    written_in_blank_.erase(written_in_blank_.lower_bound({row_, column}), written_in_blank_.lower_bound({row_ + 1, 0}));
}

void CommandOutputTerminal::apply_sequence(std::u32string_view parameters, char32_t final_byte) {
    const std::optional<std::size_t> parameter = sequence_parameter(parameters);
    const std::size_t count = parameter.value_or(0) == 0 ? 1 : *parameter;
    switch (final_byte) {
        case U'A': row_ = saturating_sub(row_, count); break;
        case U'B': move_down(count); break;
        case U'C': move_right_to(utils::numbers::saturating_add(column_, count)); break;
        case U'D': column_ = saturating_sub(column_, count); break;
        case U'G': move_right_to(count - 1); break;
        case U'H':
        case U'f':
            row_ = 0;
            column_ = 0;
            break;
        case U'J':
            if (parameter == 2U || parameter == 3U) {
                lines_.assign(1, std::u32string());
                blank_start_.assign(1, 0);
                written_in_blank_.clear();
                row_ = 0;
                column_ = 0;
            }
            break;
        case U'K': {
            std::u32string& line = cursor_line();
            const std::size_t mode = parameter.value_or(0);
            if (mode == 1) {
                erase_to_cursor();
            } else if (mode == 2) {
                forget_written_from(0);
                line.clear();
                column_ = 0;
            } else if (column_ < line.size()) {
                forget_written_from(column_);
                line.resize(column_);
            }
            break;
        }
        default: break;
    }
}

void CommandOutputTerminal::run(std::string_view input) {
    const std::u32string text = decode(input);
    const std::u32string_view view(text);
    // Reads a control sequence whose parameters start at `i`; returns the
    // position after its final byte, or the end when the text ends first.
    auto sequence = [this, view](std::size_t i) {
        std::size_t end = i;
        while (end < view.size() && !is_final_byte(view[end])) ++end;
        if (end == view.size()) return end;
        apply_sequence(view.substr(i, end - i), view[end]);
        return end + 1;
    };
    std::size_t i = 0;
    while (i < view.size()) {
        const char32_t c = view[i++];
        if (is_control_string_introducer(c)) {
            i = skip_string(view, i, false);
        } else if (c == CSI) {
            i = sequence(i);
        } else if (c == OSC) {
            i = skip_string(view, i, true);
        } else if (c == BS) {
            column_ = saturating_sub(column_, 1);
        } else if (c == LF) {
            line_feed();
        } else if (c == CR) {
            column_ = 0;
        } else if (c == ESC) {
            if (i == view.size()) {
                write(c);  // a lone ESC at the very end is shown as it is
                continue;
            }
            const char32_t next = view[i++];
            if (next == U'[') {
                i = sequence(i);
            } else if (next == U']') {
                i = skip_string(view, i, true);
            } else if (is_escape_string_introducer(next)) {
                i = skip_string(view, i, false);
            }
        } else if (!is_dropped_control(c)) {
            write(c);
        }
    }
}

std::vector<std::string> terminal_lines(std::span<const std::u32string> lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& line : lines) {
        std::size_t end = line.size();
        while (end > 0 && utils::text::is_unicode_whitespace(line[end - 1])) --end;
        std::string text;
        text.reserve(end);
        for (std::size_t i = 0; i < end; ++i) utils::text::append_utf8(text, line[i]);
        out.push_back(std::move(text));
    }
    return out;
}

std::string render_terminal_controls(std::string_view text) {
    CommandOutputTerminal terminal(CommandOutputTerminal::growth_limit_for(text));
    terminal.run(text);
    std::string out;
    bool first = true;
    for (const auto& line : terminal_lines(terminal.lines())) {
        if (!first) out.push_back('\n');
        first = false;
        out += line;
    }
    return out;
}

std::string StreamingTerminalSanitizer::push(std::string_view chunk) {
    std::string out;
    out.reserve(chunk.size());
    for_each_character(chunk, [this, &out](char32_t c) {
        if (pending_carriage_return_) {
            out.push_back('\n');
            pending_carriage_return_ = false;
            if (c == LF) return;  // CR LF is one line break
        }
        switch (state_) {
            case State::Ground:
                if (c == TAB || c == LF) {
                    utils::text::append_utf8(out, c);
                } else if (c == CR) {
                    pending_carriage_return_ = true;
                } else if (c == ESC) {
                    state_ = State::Escape;
                } else if (is_control_string_introducer(c)) {
                    state_ = State::ControlString;
                } else if (c == CSI) {
                    state_ = State::Csi;
                } else if (c == OSC) {
                    state_ = State::Osc;
                } else if (!is_dropped_control(c)) {
                    utils::text::append_utf8(out, c);
                }
                break;
            case State::Escape:
                if (is_escape_string_introducer(c)) {
                    state_ = State::ControlString;
                } else if (c == U'[') {
                    state_ = State::Csi;
                } else if (c == U']') {
                    state_ = State::Osc;
                } else {
                    state_ = State::Ground;
                }
                break;
            case State::Csi:
                if (is_final_byte(c)) state_ = State::Ground;
                break;
            case State::Osc:
                if (c == BEL || c == CAN || c == SUB || c == ST) {
                    state_ = State::Ground;
                } else if (c == ESC) {
                    state_ = State::OscEscape;
                }
                break;
            case State::OscEscape: state_ = c == U'\\' ? State::Ground : State::Osc; break;
            case State::ControlString:
                if (c == CAN || c == SUB || c == ST) {
                    state_ = State::Ground;
                } else if (c == ESC) {
                    state_ = State::ControlStringEscape;
                }
                break;
            case State::ControlStringEscape: state_ = c == U'\\' ? State::Ground : State::ControlString; break;
        }
    });
    return out;
}

std::string tail_text(std::string_view text, std::size_t max_characters) {
    const std::size_t count = count_characters(text);
    if (count <= max_characters) return std::string(text);
    std::size_t skip = count - max_characters;
    std::size_t offset = 0;
    while (skip > 0) {
        std::size_t length = 0;
        (void)utils::text::decode_utf8(text, offset, length);
        offset += length;
        --skip;
    }
    return std::string(text.substr(offset));
}

} // namespace tovalo::chat::timeline::terminal_output

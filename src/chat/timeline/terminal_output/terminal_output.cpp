#include "chat/timeline/terminal_output/terminal_output.hpp"
#include "utils/numbers/saturating.hpp"

#include "utils/text/unicode.hpp"

#include <algorithm>
#include <functional>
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

constexpr std::size_t kGrowthPerCharacter = 1;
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

bool is_control_string_introducer(char32_t c) { return c == DCS || c == SOS || c == PM || c == APC; }
bool is_escape_string_introducer(char32_t c) { return c == U'P' || c == U'X' || c == U'^' || c == U'_'; }
bool is_final_byte(char32_t c) { return c >= 0x40 && c <= 0x7E; }
bool is_dropped_control(char32_t c) { return c < 0x20 || (c >= DEL && c <= APC); }

// The character at `offset` of the UTF-8 text and the bytes it takes.
struct Decoded {
    char32_t c;
    std::size_t length;
};
Decoded decode_at(std::string_view text, std::size_t offset) {
    std::size_t length = 0;
    const auto c = utils::text::decode_utf8(text, offset, length);
    return {c.value_or(utils::text::kReplacementCharacter), length};
}

// Skips a control string (or, with `bell_ends`, an OSC string) that starts at
// byte `i`; returns the position after its terminator, or the end of the
// text. An ESC not followed by "\" is dropped and what follows it examined again.
std::size_t skip_string(std::string_view text, std::size_t i, bool bell_ends) {
    while (i < text.size()) {
        const auto [c, length] = decode_at(text, i);
        i += length;
        if (c == CAN || c == SUB || c == ST || (bell_ends && c == BEL)) return i;
        if (c == ESC && i < text.size() && text[i] == '\\') return i + 1;
    }
    return text.size();
}

// An optional "+" and only digits; more digits than fit saturate. Every
// character that is not ASCII takes a byte of 0x80 or more, so the bytes of
// a parameter read as its characters would.
std::optional<std::size_t> parse_parameter(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::size_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::size_t>(c - '0');
        value = value > (kSizeMax - digit) / 10 ? kSizeMax : value * 10 + digit;
    }
    return value;
}

// The first piece between ";" that reads as a number, after any leading "?".
std::optional<std::size_t> sequence_parameter(std::string_view parameters) {
    const auto first = parameters.find_first_not_of('?');
    parameters.remove_prefix(first == std::string_view::npos ? parameters.size() : first);
    while (true) {
        const auto end = parameters.find(';');
        if (auto value = parse_parameter(parameters.substr(0, end))) return value;
        if (end == std::string_view::npos) return std::nullopt;
        parameters.remove_prefix(end + 1);
    }
}

// A line as text without its trailing white space.
void append_line(std::string& out, const std::u32string& line) {
    std::size_t end = line.size();
    while (end > 0 && utils::text::is_unicode_whitespace(line[end - 1])) --end;
    for (std::size_t i = 0; i < end; ++i) utils::text::append_utf8(out, line[i]);
}

} // namespace

std::size_t CommandOutputTerminal::growth_limit_for(std::string_view text) {
    const std::size_t characters = count_characters(text);
    const std::size_t scaled =
        characters > kSizeMax / kGrowthPerCharacter ? kSizeMax : characters * kGrowthPerCharacter;
    return utils::numbers::saturating_add(scaled, kGrowthAllowance);
}

CommandOutputTerminal::CommandOutputTerminal(std::size_t growth_limit) : growth_left_(growth_limit) {}

// Rows below kMaxLines always have their line once the cursor reached them:
// only a cursor-down or a line feed move the row past the last line, and
// both create the lines they reach.
std::u32string* CommandOutputTerminal::cursor_line() { return row_ < lines_.size() ? &lines_[row_] : nullptr; }

void CommandOutputTerminal::write(char32_t c) {
    std::u32string* const line = cursor_line();
    if (!line || column_ >= kMaxColumns) {
        ++column_;
        return;
    }
    if (column_ > line->size()) {
        // The cursor may stand past what this line may be padded to when it
        // came from a longer line.
        column_ = std::min(column_, padding_end(line->size()));
        const std::size_t padding = column_ - line->size();
        line->append(padding, U' ');
        growth_left_ -= padding;
    }
    if (column_ < line->size()) {
        (*line)[column_] = c;
    } else {
        line->push_back(c);
    }
    if (c != U' ' && !blanked_.empty()) {
        if (const auto blank = blanked_.find(row_); blank != blanked_.end() && column_ < blank->second.length) {
            auto& written = blank->second.written;
            written.push_back(static_cast<std::uint32_t>(column_));
            std::push_heap(written.begin(), written.end(), std::greater<>());
        }
    }
    ++column_;
}

// One line per line feed at most, so these lines are bounded by the input itself.
void CommandOutputTerminal::line_feed() {
    row_ = utils::numbers::saturating_add(row_, 1);
    if (row_ >= rows_) {
        rows_ = row_ + 1;
        if (row_ < kMaxLines) lines_.resize(row_ + 1);
    }
    column_ = 0;
}

void CommandOutputTerminal::move_down(std::size_t count) {
    const std::size_t last = rows_ - 1;
    const std::size_t target = std::min(utils::numbers::saturating_add(row_, count), utils::numbers::saturating_add(last, growth_left_));
    if (target > last) {
        growth_left_ -= target - last;
        rows_ = target + 1;
        lines_.resize(std::min(rows_, kMaxLines));
    }
    row_ = target;
}

std::size_t CommandOutputTerminal::padding_end(std::size_t length) const {
    return std::max(length, std::min(kMaxPaddedColumns, utils::numbers::saturating_add(length, growth_left_)));
}

void CommandOutputTerminal::move_right_to(std::size_t column) {
    const std::u32string* line = cursor_line();
    column_ = std::min(column, padding_end(line ? line->size() : 0));
}

// Blanks the cursor line before the cursor. Cells already blanked are not
// visited again; only those written since are.
void CommandOutputTerminal::erase_to_cursor() {
    std::u32string* const line = cursor_line();
    if (!line) return;
    const std::size_t end = std::min(column_, line->size());
    if (end == 0) return;
    BlankedStart& blank = blanked_[row_];
    auto& written = blank.written;
    while (!written.empty() && written.front() < end) {
        // A cell past the line's end was cut off since it was written.
        if (written.front() < line->size()) (*line)[written.front()] = U' ';
        std::pop_heap(written.begin(), written.end(), std::greater<>());
        written.pop_back();
    }
    if (end > blank.length) {
        const auto first = line->begin() + static_cast<std::ptrdiff_t>(blank.length);
        std::fill(first, line->begin() + static_cast<std::ptrdiff_t>(end), U' ');
        blank.length = end;
    }
}

// The cursor line is cut to `column` characters: what was written past the
// cut went with it.
void CommandOutputTerminal::forget_written_from(std::size_t column) {
    const auto blank = blanked_.find(row_);
    if (blank == blanked_.end()) return;
    if (column == 0) {
        blanked_.erase(blank);
        return;
    }
    // Columns written at or past the cut stay in the heap; they stand for
    // blank cells again should the line grow back, which blanking keeps so.
    blank->second.length = std::min(blank->second.length, column);
}

void CommandOutputTerminal::apply_sequence(std::string_view parameters, char32_t final_byte) {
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
                rows_ = 1;
                blanked_.clear();
                row_ = 0;
                column_ = 0;
            }
            break;
        case U'K': {
            std::u32string* const line = cursor_line();
            const std::size_t mode = parameter.value_or(0);
            if (mode == 1) {
                erase_to_cursor();
            } else if (mode == 2) {
                if (line) {
                    forget_written_from(0);
                    line->clear();
                }
                column_ = 0;
            } else if (line && column_ < line->size()) {
                forget_written_from(column_);
                line->resize(column_);
            }
            break;
        }
        default: break;
    }
}

void CommandOutputTerminal::run(std::string_view text) {
    // Reads a control sequence whose parameters start at byte `i`; returns the
    // position after its final byte, or the end when the text ends first.
    // Final bytes are ASCII, and no byte of another character looks like one.
    auto sequence = [this, text](std::size_t i) {
        std::size_t end = i;
        while (end < text.size() && !is_final_byte(static_cast<unsigned char>(text[end]))) ++end;
        if (end == text.size()) return end;
        apply_sequence(text.substr(i, end - i), static_cast<unsigned char>(text[end]));
        return end + 1;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [c, length] = decode_at(text, i);
        i += length;
        if (is_control_string_introducer(c)) {
            i = skip_string(text, i, false);
        } else if (c == CSI) {
            i = sequence(i);
        } else if (c == OSC) {
            i = skip_string(text, i, true);
        } else if (c == BS) {
            column_ = saturating_sub(column_, 1);
        } else if (c == LF) {
            line_feed();
        } else if (c == CR) {
            column_ = 0;
        } else if (c == ESC) {
            if (i == text.size()) {
                write(c);  // a lone ESC at the very end is shown as it is
                continue;
            }
            const auto [next, next_length] = decode_at(text, i);
            i += next_length;
            if (next == U'[') {
                i = sequence(i);
            } else if (next == U']') {
                i = skip_string(text, i, true);
            } else if (is_escape_string_introducer(next)) {
                i = skip_string(text, i, false);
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
        std::string text;
        append_line(text, line);
        out.push_back(std::move(text));
    }
    return out;
}

std::string render_terminal_controls(std::string_view text) {
    CommandOutputTerminal terminal(CommandOutputTerminal::growth_limit_for(text));
    terminal.run(text);
    std::string out;
    bool first = true;
    for (const auto& line : terminal.lines()) {
        if (!first) out.push_back('\n');
        first = false;
        append_line(out, line);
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

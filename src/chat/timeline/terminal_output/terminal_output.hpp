// Terminal output of agent commands turned into plain text for the timeline:
// rendering a finished output on a small line grid (so that a progress bar
// redrawn with carriage returns ends as its last state), cleaning a live stream
// chunk by chunk without rendering, and keeping the tail of a long text.
//
// All of it works on characters (Unicode scalar values), not bytes; bytes that
// are not UTF-8 count as one U+FFFD per maximal invalid subpart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovalo::chat::timeline::terminal_output {

// The grid behind `render_terminal_controls`: lines of characters and a
// cursor. Lines are created as the cursor reaches them and padded with spaces
// when a character is written past a line's end.
//
// Output can ask for a cursor far below or to the right of anything it writes
// (a count of billions, or of forty digits). What cursor movement creates, the
// lines a cursor-down adds and the padding spaces, is therefore bounded by the
// `growth_limit` given: past it a move is clamped and no padding is added.
// Padding also never takes a line past kMaxPaddedColumns: a move right beyond
// it (and beyond the line's end) stops there. The grid also keeps at most
// kMaxLines lines of at most kMaxColumns characters: what is written beyond
// them is dropped, while the cursor still moves there and back as on a larger
// grid. Below these bounds every rule holds as for an unbounded grid.
class CommandOutputTerminal {
public:
    static constexpr std::size_t kMaxLines = 100'000;
    static constexpr std::size_t kMaxColumns = std::size_t{1} << 24;
    // Wider than any terminal a program draws for.
    static constexpr std::size_t kMaxPaddedColumns = 4096;

    // The text's length in characters + 65,536: generous for any real output,
    // and what a line of cells costs per character of input is small: each
    // cell takes four bytes, and every character of the text writes at most
    // one cell besides the one of padding it allows.
    static std::size_t growth_limit_for(std::string_view text);

    explicit CommandOutputTerminal(std::size_t growth_limit);

    // Interprets the whole text; a sequence the text ends inside is dropped.
    void run(std::string_view text);

    // The kept lines: those of the rows below kMaxLines that the cursor reached.
    const std::vector<std::u32string>& lines() const { return lines_; }
    std::size_t row() const { return row_; }
    std::size_t column() const { return column_; }

private:
    // A line's start that an erase to the cursor blanked: it holds only
    // spaces but for the cells in `written`, written there since (a min-heap
    // of columns, a column once per write). An erase then touches only what
    // was not blank, so each cell is blanked once per time it is written.
    struct BlankedStart {
        std::size_t length = 0;
        std::vector<std::uint32_t> written;
    };

    void write(char32_t c);
    void line_feed();
    void move_down(std::size_t count);
    void move_right_to(std::size_t column);
    // The column up to which a line of `length` cells may be padded now.
    std::size_t padding_end(std::size_t length) const;
    // The cursor row's line; null for a row beyond kMaxLines.
    std::u32string* cursor_line();
    void apply_sequence(std::string_view parameters, char32_t final_byte);
    void erase_to_cursor();
    void forget_written_from(std::size_t column);

    std::vector<std::u32string> lines_{std::u32string()};
    // Rows reached so far, also those beyond kMaxLines that are not kept.
    std::size_t rows_ = 1;
    // By row, only for the lines an erase to the cursor blanked.
    std::unordered_map<std::size_t, BlankedStart> blanked_;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    std::size_t growth_left_;
};

// The finished lines as texts, each with its trailing white space removed,
// in order.
std::vector<std::string> terminal_lines(std::span<const std::u32string> lines);

// Renders line-drawing controls (CR, LF, BS, cursor and erase sequences) and
// drops every other control; lines are joined with LF, empty ones kept.
std::string render_terminal_controls(std::string_view text);

// Cleans live output of one command, chunk by chunk: removes control sequences
// (also when split across chunks) and turns CR, CR LF and LF into one LF each.
// A carriage return ending the last chunk is never emitted.
class StreamingTerminalSanitizer {
public:
    std::string push(std::string_view chunk);

private:
    enum class State : std::uint8_t {
        Ground,
        Escape,
        Csi,
        Osc,
        OscEscape,
        ControlString,
        ControlStringEscape,
    };

    bool pending_carriage_return_ = false;
    State state_ = State::Ground;
};

// The last `max_characters` characters of `text` (all of it when shorter).
std::string tail_text(std::string_view text, std::size_t max_characters);

} // namespace tovalo::chat::timeline::terminal_output

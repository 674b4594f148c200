/*
 * Finds where shell quotes, expansions, braces and words end, without expanding anything. The
 * scanners for quotes and groups return the index of the closing character, or nothing when it is
 * missing, while skip_nested and shell_word_end step past it. Double quotes and `${...}` reach
 * each other through skip_nested with a growing depth, and past kMaxSyntaxDepth they give up as if
 * unclosed. A NestedEndMemo installs itself for the current thread and stores answers by absolute
 * offsets in its text, so views of that text that end alike share them.
 */
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/heredoc_lines.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/parenthesis.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {
namespace {

// Words also end at a form feed, which is_shell_metacharacter leaves out. A word that starts at
// one is empty, and a caller has to step over it.
bool is_word_delimiter(char c) { return is_shell_metacharacter(c) || c == '\f'; }

bool at(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

// Index after a "$(...)" or "${...}" that starts at `dollar`, or absent when
// it is unclosed. Shared by every scanner that skips nested expansions.
std::optional<std::size_t> skip_dollar_group(std::string_view text, std::size_t dollar, std::size_t depth) {
    // The character after the `$` is read without a bounds check, so starts_dollar_group has to
    // hold first. The parameter scanner takes the index of the `$`, the parenthesis scanner that
    // of the `(`.
    const auto end = text[dollar + 1] == '{' ? shell_parameter_end(text, dollar, depth + 1)
                                             : shell_parenthesis_end(text, dollar + 1, depth + 1);
    if (!end) return std::nullopt;
    return *end + 1;
}

bool starts_dollar_group(std::string_view text, std::size_t pos) {
    return text[pos] == '$' && (at(text, pos + 1, '{') || at(text, pos + 1, '('));
}

// Which nested constructs a scanner skips besides "${...}" and "$(...)".
struct NestedKinds {
    bool quotes;  // double- and single-quoted strings
    bool backquotes;
};

// Where a scan goes on after the nested construct starting at `pos`: the index
// after it, `pos + 1` when none starts there, absent when it is unclosed.
std::optional<std::size_t> skip_nested(std::string_view text, std::size_t pos, std::size_t depth, NestedKinds kinds) {
    // Scanners that can nest get a depth one higher, which bounds the recursion; single quotes and
    // backquotes are scanned flat and need none.
    const char c = text[pos];
    std::optional<std::size_t> end;
    if (kinds.quotes && c == '"') {
        end = double_quote_end(text, pos, depth + 1);
    } else if (kinds.quotes && c == '\'') {
        end = single_quote_end(text, pos);
    } else if (kinds.backquotes && c == '`') {
        end = backtick_end(text, pos);
    } else if (starts_dollar_group(text, pos)) {
        return skip_dollar_group(text, pos, depth);
    } else {
        return pos + 1;
    }
    if (!end) return std::nullopt;
    return *end + 1;
}

} // namespace

bool is_shell_metacharacter(char c) {
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': case '&': case '(': case ')': case ';': case '<': case '>':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_shell_boundary(std::string_view text, std::size_t pos) {
    return pos >= text.size() || is_shell_metacharacter(text[pos]);
}

bool is_identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

bool is_shell_identifier(std::string_view text) {
    return !text.empty() && is_identifier_start(text.front()) && std::all_of(text.begin(), text.end(), is_identifier_char);
}

std::optional<std::size_t> single_quote_end(std::string_view text, std::size_t open) {
    // A backslash is an ordinary character inside single quotes, so the very next quote closes.
    const auto end = text.find('\'', open + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return end;
}

std::optional<std::size_t> ansi_c_quote_end(std::string_view text, std::size_t dollar) {
    std::size_t pos = dollar + 2;
    while (pos < text.size()) {
        if (text[pos] == '\\') {
            // Skips the escaped byte too, so in `$'a\'b'` the quote at 4 is passed and the end is
            // 6. A backslash as the last byte puts pos past the size, which the loop test catches.
            pos += 2;
        } else if (text[pos] == '\'') {
            return pos;
        } else {
            ++pos;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> backtick_end(std::string_view text, std::size_t open) {
    std::size_t pos = open + 1;
    char quote = 0;
    bool word_started = false;  // a `#` only starts a comment at the start of a word
    while (pos < text.size()) {
        const char c = text[pos];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\') {
                ++pos;
            } else if (c == '`') {
                // An unescaped backquote ends the substitution even while a quote inside it is
                // still open.
                return pos;
            }
            ++pos;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            word_started = true;
            ++pos;
        } else if (c == '\\') {
            if (at(text, pos + 1, '\n')) {
                // A line continuation neither starts nor ends a word.
            } else {
                word_started = true;
            }
            pos += 2;
        } else if (c == '`') {
            return pos;
        } else if (c == '#' && !word_started) {
            const auto newline = text.find('\n', pos);
            if (newline == std::string_view::npos) return std::nullopt;
            pos = newline + 1;
            word_started = false;
        } else {
            word_started = !is_shell_metacharacter(c);
            ++pos;
        }
    }
    return std::nullopt;
}

namespace {
thread_local NestedEndMemo* t_nested_end_memo = nullptr;
} // namespace

// Memos form a stack through previous_, so they have to be destroyed in reverse order of creation
// and on the same thread. An outer memo is out of use while an inner one lives.
NestedEndMemo::NestedEndMemo(std::string_view text) : text_(text), previous_(t_nested_end_memo) {
    t_nested_end_memo = this;
}

NestedEndMemo::~NestedEndMemo() { t_nested_end_memo = previous_; }

NestedEndMemo* NestedEndMemo::covering(std::string_view text) {
    NestedEndMemo* memo = t_nested_end_memo;
    if (!memo) return nullptr;
    // Compared as addresses: a text from another buffer is never covered.
    const auto begin = reinterpret_cast<std::uintptr_t>(memo->text_.data());
    const auto end = begin + memo->text_.size();
    const auto first = reinterpret_cast<std::uintptr_t>(text.data());
    // A view that reaches even partly outside is refused, since the offsets computed from it would
    // not lie in the memo's text.
    if (first < begin || first + text.size() > end) return nullptr;
    return memo;
}

std::size_t NestedEndMemo::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t h = std::hash<std::size_t>{}(key.open);
    h ^= std::hash<std::size_t>{}(key.view_end) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ static_cast<std::size_t>(key.kind);
}

NestedEndMemo::Key NestedEndMemo::key_of(NestedKind kind, std::string_view text, std::size_t open) const {
    // The end of the view is part of the key because an opener that closes in the whole text can
    // be unclosed in a shorter slice. A view of 30 bytes starting at 20 with its opener at 5 gives
    // the key 25 and 50.
    const auto base = static_cast<std::size_t>(text.data() - text_.data());
    return Key{base + open, base + text.size(), kind};
}

// The outer optional says whether an answer is stored, the inner one whether the construct closes.
// An unclosed construct is thus remembered as well.
std::optional<std::optional<std::size_t>> NestedEndMemo::find(NestedKind kind, std::string_view text,
                                                              std::size_t open) const {
    const Key key = key_of(kind, text, open);
    std::size_t found = 0;
    // Views that reach the end of the memo's text use a flat table indexed by opener, the others a
    // hash map. In the table 0 means not stored, npos means unclosed, and anything else is the end
    // plus 1.
    if (key.view_end == text_.size()) {
        const auto& ends = whole_text_ends_[static_cast<std::size_t>(kind)];
        if (key.open >= ends.size() || ends[key.open] == 0) return std::nullopt;
        found = ends[key.open] == std::string_view::npos ? std::string_view::npos : ends[key.open] - 1;
    } else {
        const auto it = slice_ends_.find(key);
        if (it == slice_ends_.end()) return std::nullopt;
        found = it->second;
    }
    if (found == std::string_view::npos) return std::optional<std::size_t>();
    // Stored ends count from the memo's text, returned ones from the caller's view: a stored 40
    // becomes 20 for a view that starts at 20.
    return std::optional<std::size_t>(found - static_cast<std::size_t>(text.data() - text_.data()));
}

void NestedEndMemo::remember(NestedKind kind, std::string_view text, std::size_t open, std::optional<std::size_t> end) {
    const Key key = key_of(kind, text, open);
    const auto base = static_cast<std::size_t>(text.data() - text_.data());
    if (key.view_end == text_.size()) {
        auto& ends = whole_text_ends_[static_cast<std::size_t>(kind)];
        // Each kind's table is as large as the text, so it is made only when that kind is first
        // stored.
        if (ends.empty()) ends.assign(text_.size(), 0);
        ends[key.open] = end ? base + *end + 1 : std::string_view::npos;
    } else {
        slice_ends_.insert_or_assign(key, end ? base + *end : std::string_view::npos);
    }
}

std::size_t NestedEndMemo::LinesKeyHash::operator()(const LinesKey& key) const noexcept {
    std::size_t h = std::hash<std::size_t>{}(key.begin);
    h ^= std::hash<std::size_t>{}(key.end) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ key.reading;
}

std::size_t NestedEndMemo::ResumeKeyHash::operator()(const ResumeKey& key) const noexcept {
    std::size_t h = std::hash<std::size_t>{}(key.pos);
    for (const std::size_t part : {key.view_end, key.nesting, key.case_depth}) {
        h ^= std::hash<std::size_t>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

std::optional<std::optional<std::size_t>> NestedEndMemo::find_resumed(std::string_view text, std::size_t pos,
                                                                      std::size_t nesting,
                                                                      std::size_t case_depth) const {
    const auto base = static_cast<std::size_t>(text.data() - text_.data());
    // A scan taken up midway depends on its state as well as its position, so the same position at
    // another nesting or case depth is a separate entry.
    const auto it = resumed_ends_.find(ResumeKey{base + pos, base + text.size(), nesting, case_depth});
    if (it == resumed_ends_.end()) return std::nullopt;
    if (it->second == std::string_view::npos) return std::optional<std::size_t>();
    return std::optional<std::size_t>(it->second - base);
}

void NestedEndMemo::remember_resumed(std::string_view text, std::size_t pos, std::size_t nesting,
                                     std::size_t case_depth, std::optional<std::size_t> end) {
    const auto base = static_cast<std::size_t>(text.data() - text_.data());
    resumed_ends_.emplace(ResumeKey{base + pos, base + text.size(), nesting, case_depth},
                          end ? base + *end : std::string_view::npos);
}

HeredocLines* NestedEndMemo::heredoc_lines(std::string_view text, bool joins_continuations, bool strip_tabs) {
    // Each slice and way of reading has lines of its own; together they may
    // cover this many times the memo's text (the four ways of reading the
    // whole of it) before bodies are read directly. A line costs 20 bytes.
    constexpr std::size_t kIndexedBytesPerTextByte = 4;
    const auto begin = static_cast<std::size_t>(text.data() - text_.data());
    const LinesKey key{begin, begin + text.size(),
                       static_cast<unsigned char>((joins_continuations ? 1 : 0) | (strip_tabs ? 2 : 0))};
    if (const auto it = heredoc_lines_.find(key); it != heredoc_lines_.end()) return it->second.get();
    // Null tells the caller to read the lines directly. For a text of 1000 bytes, the four
    // readings of the whole use up the 4000 allowed, and a further slice of even 1 byte is
    // refused; indexes already built are still returned above.
    if (text.size() >= HeredocLines::kMaxTextBytes ||
        heredoc_line_bytes_ + text.size() > kIndexedBytesPerTextByte * text_.size()) {
        return nullptr;
    }
    heredoc_line_bytes_ += text.size();
    auto lines = std::make_unique<HeredocLines>(text, joins_continuations, strip_tabs);
    // The memo owns the index, so the pointer holds only as long as the memo lives.
    return heredoc_lines_.emplace(key, std::move(lines)).first->second.get();
}

namespace {

std::optional<std::size_t> double_quote_scan(std::string_view text, std::size_t open, std::size_t depth) {
    if (depth > kMaxSyntaxDepth) return std::nullopt;
    std::size_t pos = open + 1;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '\\') {
            pos += 2;
        } else if (c == '"') {
            return pos;
        } else {
            // A single quote is an ordinary character here, but groups and backquotes are skipped
            // whole: in `"a$(b "c")d"` the quotes at 6 and 8 belong to the group and the end is
            // 11.
            const auto next = skip_nested(text, pos, depth, {.quotes = false, .backquotes = true});
            if (!next) return std::nullopt;
            pos = *next;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> parameter_scan(std::string_view text, std::size_t dollar, std::size_t depth) {
    if (depth > kMaxSyntaxDepth) return std::nullopt;
    std::size_t pos = dollar + 2;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '\\') {
            pos += 2;
        } else if (c == '}') {
            return pos;
        } else {
            // A quoted brace does not close: `${a:-"}"}` ends at 8, not at 6. If a nested
            // construct stays open, so does this one.
            const auto next = skip_nested(text, pos, depth, {.quotes = true, .backquotes = true});
            if (!next) return std::nullopt;
            pos = *next;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::size_t> double_quote_end(std::string_view text, std::size_t open, std::size_t depth) {
    return remembered_end(NestedKind::DoubleQuote, text, open, [&] { return double_quote_scan(text, open, depth); });
}

std::optional<std::size_t> shell_parameter_end(std::string_view text, std::size_t dollar, std::size_t depth) {
    return remembered_end(NestedKind::Parameter, text, dollar, [&] { return parameter_scan(text, dollar, depth); });
}

void shell_brace_ends(std::string_view text, std::size_t open, std::size_t depth, const BraceEndSink& on_end) {
    if (depth > kMaxSyntaxDepth) {
        on_end(open, std::nullopt);
        return;
    }
    // The stack holds the braces still open, so one pass answers for `open` and the braces nested
    // in it, inner ones first. For `{a{b}c` the sink gets 2 with end 4, then 0 with no end.
    std::vector<std::size_t> open_braces{open};
    std::size_t pos = open + 1;
    while (pos < text.size() && !open_braces.empty()) {
        const char c = text[pos];
        if (c == '\\') {
            pos += 2;
        } else if (c == '{') {
            open_braces.push_back(pos);
            ++pos;
        } else if (c == '}') {
            on_end(open_braces.back(), pos);
            open_braces.pop_back();
            ++pos;
        } else {
            const auto next = skip_nested(text, pos, depth, {.quotes = true, .backquotes = false});
            if (!next) break;
            pos = *next;
        }
    }
    // Braces remain when the text runs out or a nested construct is unclosed. Reporting them means
    // the sink hears of `open` on each path, which BraceEnds::end_of needs for its final lookup.
    for (const std::size_t brace : open_braces) on_end(brace, std::nullopt);
}

std::optional<std::size_t> shell_brace_end(std::string_view text, std::size_t open, std::size_t depth) {
    std::optional<std::size_t> end;
    shell_brace_ends(text, open, depth, [open, &end](std::size_t brace, std::optional<std::size_t> brace_end) {
        if (brace == open) end = brace_end;
    });
    return end;
}

std::optional<std::size_t> BraceEnds::end_of(std::size_t open) {
    // One scan also stores the nested braces it meets: asking for 0 in `{a{b}}` records 2 with end
    // 4 and 0 with end 5, so a later question about 2 is a plain lookup.
    if (!ends_.contains(open)) {
        shell_brace_ends(text_, open, depth_,
                         [this](std::size_t brace, std::optional<std::size_t> end) { ends_.emplace(brace, end); });
    }
    return ends_.at(open);
}

std::optional<std::size_t> shell_keyword_end(std::string_view text, std::size_t pos, std::string_view keyword) {
    // The bound is checked first because substr throws for a position past the end.
    if (pos > text.size() || !text.substr(pos).starts_with(keyword)) return std::nullopt;
    const std::size_t end = pos + keyword.size();
    // `done;` matches with end 4, `done2` does not. What stands before pos is not looked at, so
    // the caller has to know that a word starts there.
    if (!is_shell_boundary(text, end)) return std::nullopt;
    return end;
}

// Returns `start` itself when a delimiter stands there, so the word can be empty. Quotes and
// groups are passed over whole: `a"b c"d e` ends at 7, not at the blank inside the quotes.
std::size_t shell_word_end(std::string_view text, std::size_t start, std::size_t depth) {
    const std::size_t size = text.size();
    if (start >= size) return start;
    std::size_t pos = start;
    // Each construct that stays open makes the word run to the end of the text.
    const auto after = [size](std::optional<std::size_t> end) { return end ? *end + 1 : size; };
    while (pos < size && !is_word_delimiter(text[pos])) {
        const char c = text[pos];
        const bool opens_group = at(text, pos + 1, '(');
        // Has to be caught at the `$`: read as a plain single-quoted string, it would end at an
        // escaped quote.
        if (c == '$' && at(text, pos + 1, '\'')) {
            pos = after(ansi_c_quote_end(text, pos));
        } else if ((c == '!' || c == '*' || c == '+' || c == '?' || c == '@') && opens_group) {
            // Keeps an extended pattern such as `!(a|b)` in one word; otherwise its `(` would end
            // the word.
            pos = after(shell_parenthesis_end(text, pos + 1, depth));
        } else if (c == '\'') {
            pos = after(single_quote_end(text, pos));
        } else if (c == '"') {
            pos = after(double_quote_end(text, pos, depth));
        } else if (c == '`') {
            pos = after(backtick_end(text, pos));
        } else if (c == '$' && at(text, pos + 1, '{')) {
            pos = after(shell_parameter_end(text, pos, depth));
        } else if (c == '$' && opens_group) {
            pos = after(shell_parenthesis_end(text, pos + 1, depth));
        } else if (c == '\\') {
            // An escaped blank, operator or newline stays part of the word. The minimum keeps a
            // backslash at the very end from pushing pos past the text.
            pos = std::min(pos + 2, size);
        } else {
            ++pos;
        }
    }
    return std::min(pos, size);
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax

// Fuzz target over the delete scan's shell reader and word expansion: every
// input, however deep or unbalanced, must end without a crash, every index
// must stay inside the text and fall on a UTF-8 boundary, every closing index
// must point at its closing character, and every expansion must stay within
// its limits. A broken invariant prints the input and aborts, as libFuzzer
// expects.
#include "services/skill_registry/verification/shell_delete_scan/analysis/overflow.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/brace_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/parameter_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/quoted_text.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/scanner.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/word_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/find_offsets.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/command_output.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/commands.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/parenthesis.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/words.hpp"
#include "utils/text/unicode.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace scan = tovalo::services::skill_registry::verification::shell_delete_scan;
namespace syntax = scan::input::syntax;
namespace expansion = scan::expansion;

// Scanners started at every opening character would make a long input
// quadratic; the first ones are enough to reach every kind of nesting.
constexpr std::size_t kScannedOpenings = 48;

// The input of the current run, kept so that fail can print it without each check passing it
// along. It is a view of the caller's bytes and is set anew at the start of each run.
std::string_view g_input;

// Prints the whole input, with the backslash and unprintable bytes as hex escapes, so that it can
// be rebuilt from the message. It never returns, so code after a failed check may rely on the
// condition.
[[noreturn]] void fail(const char* what, std::size_t position) {
    std::fprintf(stderr, "shell delete scan invariant broken: %s (position %zu)\ninput (%zu bytes):\n", what, position,
                 g_input.size());
    for (const unsigned char c : g_input) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", c);
        }
    }
    std::fputc('\n', stderr);
    std::abort();
}

// The condition is computed before the call, so one that indexes the text must guard itself with
// its own short-circuit order. Position 0 also stands for checks that name no position.
void check(bool condition, const char* what, std::size_t position = 0) {
    if (!condition) fail(what, position);
}

// A UTF-8 continuation byte has the top bits 10. In "\xC3\xA9", position 0 is a boundary (0xC3 &
// 0xC0 is 0xC0) and position 1 is not (0xA9 & 0xC0 is 0x80). The end of the text and anything past
// it count as boundaries, so range needs a check of its own.
bool is_boundary(std::string_view text, std::size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// An empty result passes, since a construct may be left open. Otherwise the index is that of the
// closing character itself, not one past it.
void check_closing(std::string_view text, std::size_t open, std::optional<std::size_t> end, char closing,
                   const char* what) {
    if (!end) return;
    // Strictly greater matters for quotes and backticks, where the opener would match as its own
    // closing character. The range test must stand before the lookup.
    check(*end > open && *end < text.size() && text[*end] == closing, what, open);
}

// An expansion has at least one alternative, even for text with nothing to expand, and
// neighbouring literal pieces must have been merged into one.
void check_expanded(const expansion::ExpandedWord& word, const char* what) {
    check(!word.alternatives.empty() && word.alternatives.size() <= expansion::kMaxAlternatives, what);
    for (const auto& alternative : word.alternatives) {
        // Starting at 1 pairs each piece with the one before it; an alternative with no piece or a
        // single one has no pair and passes.
        for (std::size_t i = 1; i < alternative.size(); ++i) {
            check(!(alternative[i - 1].is_literal() && alternative[i].is_literal()), "adjacent literals");
        }
    }
}

void check_scanners(std::string_view text, bool valid_utf8) {
    std::size_t openings = 0;
    for (std::size_t pos = 0; pos < text.size() && openings < kScannedOpenings; ++pos) {
        const char c = text[pos];
        // "${" is tried twice: at the dollar sign as a parameter, then at the next position as a
        // plain brace. It therefore uses two of the counted openings.
        const bool dollar_brace = c == '$' && pos + 1 < text.size() && text[pos + 1] == '{';
        if (c != '`' && c != '"' && c != '{' && c != '(' && !dollar_brace) continue;
        ++openings;
        if (c == '`') check_closing(text, pos, syntax::backtick_end(text, pos), '`', "backtick_end");
        if (c == '"') check_closing(text, pos, syntax::double_quote_end(text, pos, 0), '"', "double_quote_end");
        if (c == '{') check_closing(text, pos, syntax::shell_brace_end(text, pos, 0), '}', "shell_brace_end");
        if (c == '(') {
            check_closing(text, pos, syntax::shell_parenthesis_end(text, pos, 0), ')', "shell_parenthesis_end");
        }
        if (dollar_brace) {
            check_closing(text, pos, syntax::shell_parameter_end(text, pos, 0), '}', "shell_parameter_end");
        }
        // The word scan starts at the opening even when that lies in the middle of a word. Its
        // result is one past the last character, so it may equal the text size, unlike the closing
        // indexes above.
        const std::size_t end = syntax::shell_word_end(text, pos);
        check(end >= pos && end <= text.size(), "shell_word_end out of range", pos);
        // Boundaries are demanded only of valid UTF-8, because stray continuation bytes have no
        // character to belong to.
        check(!valid_utf8 || is_boundary(text, end), "shell_word_end inside a character", pos);
    }
}

// A word must be an exact slice of the script, quotes and escapes included, so that its offset can
// be used to point back into the text.
void check_word(const syntax::ShellWord& word, std::string_view text, bool valid_utf8) {
    check(!word.text.empty(), "empty word", word.offset);
    // Subtracting avoids a sum that could wrap, and the first half keeps the subtraction from
    // going below zero. In a text of 10 bytes, offset 8 with length 3 fails because 3 exceeds 2.
    // It also keeps substr in the next check from throwing.
    check(word.offset <= text.size() && word.text.size() <= text.size() - word.offset, "word out of range",
          word.offset);
    check(text.substr(word.offset, word.text.size()) == word.text, "word text differs from the script", word.offset);
    // The rule runs one way: a body word must carry the redirection flag, while a redirection word
    // need not be a body.
    check(!word.heredoc_body || word.redirection, "body word without the redirection flag", word.offset);
    check(!valid_utf8 || (is_boundary(text, word.offset) && is_boundary(text, word.offset + word.text.size())),
          "word inside a character", word.offset);

    // No value means the word has no literal reading, and nothing is asked of it then.
    if (const auto value = syntax::literal_shell_word(word.text)) {
        check(!valid_utf8 || tovalo::utils::text::is_valid_utf8(*value), "literal value is not UTF-8", word.offset);
    }
    check_expanded(expansion::scanner::parse(word.text), "parse of a word");
    (void)expansion::possible_literal_words(word.text);
    (void)expansion::raw_has_active_home_marker(word.text);
    // An absent result is accepted, but a present one must hold at least one word.
    if (const auto words = expansion::ordered_brace_expansion_words(word.text)) {
        check(!words->empty() && words->size() <= expansion::kMaxAlternatives, "brace expansion word count",
              word.offset);
    }
}

} // namespace

// Runs the command reader first, then the scanners, the findings and the expansion helpers, all on
// the same bytes. Results cast to void are not examined: those calls are there to show a crash or
// a hang.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    g_input = text;
    // Worked out once and handed down, as it decides whether the character checks apply in this
    // run.
    const bool valid_utf8 = tovalo::utils::text::is_valid_utf8(text);

    for (const auto& command : syntax::shell_commands(text)) {
        check(!command.empty(), "empty command");
        for (const auto& word : command) check_word(word, text, valid_utf8);
    }
    check_scanners(text, valid_utf8);

    // Findings lie inside the text, ascending and unique; anything found in
    // detail, the lexical check must not contradict on an empty text.
    const auto offsets = scan::find_offsets(text, 0);
    // The first finding has no predecessor to compare with. Offsets 3 and 9 pass, while 9 and 9
    // fail as a duplicate.
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        check(offsets[k] < text.size(), "finding outside the text");
        check(k == 0 || offsets[k - 1] < offsets[k], "findings not strictly ascending");
    }
    const bool conservative = scan::analysis::overflow::conservatively_contains_broad_recursive_delete(text);
    check(!text.empty() || !conservative, "conservative finding in an empty text");
    // One level past the depth limit, the scan must give the conservative answer in the form of
    // offsets: a single finding at 0 when that check is true, and none otherwise.
    check(scan::find_offsets(text, scan::kMaxScanDepth + 1) == (conservative ? std::vector<std::size_t>{0}
                                                                             : std::vector<std::size_t>{}),
          "deep scan differs from the conservative check");

    // The whole text goes in as if it were one word, so the parser also meets newlines, operators
    // and spaces that a split word might not contain.
    check_expanded(expansion::scanner::parse(text), "parse of the whole text");
    check_expanded(expansion::scanner::parse(text, 0, {false, false, true}), "parse inside double quotes");
    (void)expansion::parse_parameter_alternatives(text, 0);
    const auto branches = expansion::split_brace_branches(text);
    check(branches.branches.size() <= expansion::kMaxAlternatives, "brace branch count");
    (void)scan::input::static_command_substitution_output(text);
    (void)expansion::command_substitution_piece(text, 0);

    if (const auto decoded = expansion::decode_ansi_c_body(text)) {
        check(!valid_utf8 || tovalo::utils::text::is_valid_utf8(*decoded), "ANSI-C decoding is not UTF-8");
    }
    // Decoding may drop backslashes but must not add bytes, so the input's size is the upper
    // limit.
    if (const auto decoded = expansion::decode_double_quoted_literal(text)) {
        check(decoded->size() <= text.size(), "double-quoted decoding grew");
    }
    return 0;
}

// Code ranges of whole shell commands, the command invocation and env split
// string of a segment, and the file-word lists; one row per command.
#include "chat/presentation/syntax/shell/embedded_ranges/embedded_ranges.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/invocation.hpp"
#include "platform/json/json.hpp"
#include "shell_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell {
namespace {

using embedded_ranges::ShellScan;
using embedded_ranges::recursive::ShellEmbeddedCodeLanguage;
using Language = ShellEmbeddedCodeLanguage;
using Strings = std::vector<std::string>;

// Runs whole shell commands through the scanner and compares the code ranges found with expected
// ones, mostly one table row per command. ranges_of reduces the result to start, end and language,
// and at works out the expected offsets by searching the command for the program's text. Later
// tests go below that level, to the command word and arguments of a segment and the quoted string
// of env -S. The last ones check the lists of words that may name files and the language hints.
struct Found {
    std::uint64_t start;
    std::uint64_t end;
    Language language;
    bool operator==(const Found&) const = default;
};

// Lets a failed comparison print ranges in readable form; the brackets show that the end is
// exclusive.
std::ostream& operator<<(std::ostream& out, const Found& f) {
    return out << "[" << f.start << ", " << f.end << ") " << embedded_ranges::recursive::name(f.language);
}

// Compares top-level ranges only: children are dropped here, so a row says nothing about code
// nested inside a program.
std::vector<Found> ranges_of(std::string_view command) {
    std::vector<Found> out;
    for (const auto& range : embedded_ranges::shell_embedded_code_ranges(command)) {
        // A decoded range would carry a text of its own, so this checks that each top-level range
        // is plain text of the command.
        EXPECT_FALSE(range.decoded) << command;
        out.push_back({range.start_utf16, range.end_utf16, range.language});
    }
    return out;
}

// The start and end of `piece` in `command` (ASCII commands only).
Found at(std::string_view command, std::string_view piece, Language language) {
    // Takes the first occurrence, so a piece must not also appear earlier in its command. In
    // python3 -c 'print(1)' the piece print(1) starts at 12 and, with its 8 characters, ends at
    // 20.
    const auto start = command.find(piece);
    EXPECT_NE(start, std::string_view::npos) << piece;
    return {start, start + piece.size(), language};
}

// A directory, an .EXE ending or a version such as python3.12 or node18 still names the
// interpreter, while python-3 and nodejs18 do not. Assignments, time and env are stepped over, but
// sudo is not. A redirection after python3 -c 'x' leaves the command without a range.
TEST(ShellEmbeddedCodeRanges, Interpreters) {
    struct Case {
        std::string command;
        // Listed in command order, since the vectors are compared element by element; an empty
        // list means that no range may be found.
        std::vector<std::pair<std::string, Language>> pieces;
    };
    const Case cases[] = {
        {"python3 -c 'print(1)'", {{"print(1)", Language::Python}}},
        {"PYTHON3.EXE -c \"x=1\"", {{"x=1", Language::Python}}},
        {"/usr/bin/python3.12 -c 'x'", {{"x", Language::Python}}},
        {"pythonw3 -c 'x'", {{"x", Language::Python}}},
        {"python-3 -c 'x'", {}},
        {"python3 -c 'x' 2>&1", {}},
        {"python3 -c 'x' &> log", {}},
        {"python3 -c ''", {}},
        {"perl -e 'p1' ; ruby -e 'r2'", {{"p1", Language::Perl}, {"r2", Language::Ruby}}},
        {"nodejs -e 'x'", {{"x", Language::Javascript}}},
        {"node18 -p 'x'", {{"x", Language::Javascript}}},
        {"nodejs18 -e 'x'", {}},
        {"perl5.36 -e 'x'", {{"x", Language::Perl}}},
        {"jq '.a' f.json", {{".a", Language::Jq}}},
        {"nawk '{print}'", {{"{print}", Language::Awk}}},
        {"FOO=1 time python3 -c 'x'", {{"x", Language::Python}}},
        {"sudo python3 -c 'x'", {}},
        {"env -u HOME python3 -c 'x'", {{"x", Language::Python}}},
        {"node <<< 'console.log(1)'", {{"console.log(1)", Language::Javascript}}},
        {"node <<< console.log", {}},
        {"python3 < script.py", {}},
        {"python3 -c 'print' | jq '.b'", {{"print", Language::Python}, {".b", Language::Jq}}},
    };
    for (const auto& c : cases) {
        std::vector<Found> expected;
        for (const auto& [piece, language] : c.pieces) expected.push_back(at(c.command, piece, language));
        EXPECT_EQ(ranges_of(c.command), expected) << c.command;
    }
}

TEST(ShellEmbeddedCodeRanges, FirstRangeIsWrittenWithChildrenAndDecoded) {
    const auto ranges = embedded_ranges::shell_embedded_code_ranges("python3 -c 'print(1)'");
    ASSERT_EQ(ranges.size(), 1u);
    // Compares the exact text, so key order, the empty children array and the explicit null are
    // all part of what is checked.
    EXPECT_EQ(to_json_text(ranges[0]), R"({"startUtf16":12,"endUtf16":20,"language":"python","children":[],"decoded":null})");
}

// A body counts only when it is certain to be the program as written. With an unquoted delimiter,
// print(1) passes but print($HOME) does not, as the shell would expand it. A <<- document, a
// missing end line, a later < in and an empty body give nothing, and neither does python3 -m
// json.tool, whose input is data.
TEST(ShellEmbeddedCodeRanges, HereDocumentsOnStandardInput) {
    struct Case {
        std::string command;
        // Includes the line break before the closing delimiter; empty when no range is expected,
        // and then the row's language is not used.
        std::optional<std::string> body;
        Language language;
    };
    const Case cases[] = {
        {"python3 - <<'EOF'\nprint(1)\nEOF\n", "print(1)\n", Language::Python},
        {"python3 <<EOF\nprint($HOME)\nEOF\n", std::nullopt, Language::Python},
        {"python3 <<EOF\nprint(1)\nEOF\n", "print(1)\n", Language::Python},
        {"python3 <<EOF\nprint(1)\n", std::nullopt, Language::Python},
        {"python3 <<-EOF\n\tprint(1)\n\tEOF\n", std::nullopt, Language::Python},
        {"ruby <<'R'\nputs 1\nR\n", "puts 1\n", Language::Ruby},
        {"perl <<'P' < in\nprint\nP\n", std::nullopt, Language::Perl},
        {"node - <<'J'\nconsole.log(1)\nJ\n", "console.log(1)\n", Language::Javascript},
        {"jq -f - data.json <<'Q'\n.items[]\nQ\n", ".items[]\n", Language::Jq},
        {"awk -f - <<'A'\n{print}\nA\n", "{print}\n", Language::Awk},
        {"python3 -m json.tool <<'EOF'\n{}\nEOF\n", std::nullopt, Language::Python},
        {"python3 - <<'EOF'\nEOF\n", std::nullopt, Language::Python},
    };
    for (const auto& c : cases) {
        std::vector<Found> expected;
        if (c.body) expected.push_back(at(c.command, *c.body, c.language));
        EXPECT_EQ(ranges_of(c.command), expected) << c.command;
    }
}

// The language comes from the name of the file written or, as with <<'SQL' and <<'python', from
// the delimiter. Two targets must agree: a.py with b.sh gives nothing, a.py with b.py gives
// Python. The case of an extension does not matter, but that of the command does, so app.PY counts
// and CAT does not. After -- a word such as -a.md is a file and not an option.
TEST(ShellEmbeddedCodeRanges, DocumentsWrittenByCatAndTee) {
    struct Case {
        std::string command;
        std::optional<Language> language;
    };
    const Case cases[] = {
        {"cat > app.py <<'EOF'\nprint(1)\nEOF\n", Language::Python},
        {"cat >> app.PY <<'EOF'\nprint(1)\nEOF\n", Language::Python},
        {"cat <<'SQL' | psql\nselect 1;\nSQL\n", Language::Sql},
        {"cat <<'python' > /dev/null\nprint(1)\npython\n", Language::Python},
        {"cat > a.py > b.sh <<'EOF'\nx\nEOF\n", std::nullopt},
        {"cat > a.py > b.py <<'EOF'\nx\nEOF\n", Language::Python},
        {"cat <<'EOF'\nx\nEOF\n", std::nullopt},
        {"cat -n <<'EOF'\nx\nEOF\n", std::nullopt},
        {"cat - <<'EOF' > a.json\n{}\nEOF\n", Language::Json},
        {"cat > Makefile <<'EOF'\nall:\nEOF\n", std::nullopt},
        {"cat > .bashrc <<'EOF'\nx\nEOF\n", std::nullopt},
        {"cat 2> err > a.py <<'EOF'\nx\nEOF\n", std::nullopt},
        {"cat > \"$F\" <<'EOF'\nx\nEOF\n", std::nullopt},
        {"tee -a notes.md <<'EOF'\n# Notes\nEOF\n", Language::Markdown},
        {"tee out.json > /dev/null <<'EOF'\n{}\nEOF\n", Language::Json},
        {"tee -x out.json <<'EOF'\n{}\nEOF\n", std::nullopt},
        {"tee -- -a.md <<'EOF'\nx\nEOF\n", Language::Markdown},
        {"/bin/cat > x.rs <<'EOF'\nfn main(){}\nEOF\n", Language::Rust},
        {"CAT > x.rs <<'EOF'\nfn main(){}\nEOF\n", std::nullopt},
        {"cat > x.py <<EOF\n$HOME\nEOF\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = ranges_of(c.command);
        if (!c.language) {
            EXPECT_TRUE(found.empty()) << c.command;
            continue;
        }
        const ShellScan scan(c.command);
        // Fatal, because the next line reads the first document.
        ASSERT_EQ(scan.here_documents.size(), 1u) << c.command;
        // The expected span is the body the scanner itself records, so a row checks that the range
        // covers that body in the right language, not where the scanner puts it. The commands are
        // ASCII, so byte and UTF-16 offsets agree.
        const auto body = scan.here_documents[0].body;
        EXPECT_EQ(found, (std::vector<Found>{{body.start, body.end, *c.language}})) << c.command;
    }
}

// The quoted string after env -S is read as a command of its own, yet the ranges found in it are
// offsets into the outer command.
TEST(ShellEmbeddedCodeRanges, EnvSplitStringsAreScannedOnce) {
    const std::string outer = "env -S 'python3 -c \"print(1)\"'";
    EXPECT_EQ(ranges_of(outer), (std::vector<Found>{at(outer, "print(1)", Language::Python)}));
    const std::string nested = "env -S 'env -S \"python3 -c x\" ; ruby -e \"puts\"'";
    // Only the Ruby program is found: the env -S inside the split string is not opened in turn.
    EXPECT_EQ(ranges_of(nested), (std::vector<Found>{at(nested, "puts", Language::Ruby)}));
    EXPECT_TRUE(ranges_of("env --split-string='python3 -c \"x\"'").empty());
    const std::string wide = "echo '\xF0\x9F\x98\x80' ; env -S 'python3 -c \"x\"'";
    // The emoji is four bytes and two UTF-16 units.
    const auto byte = wide.find("x\"'");
    // The x is at byte 34, and the emoji before it takes two units fewer than bytes, so the range
    // is [32, 33).
    EXPECT_EQ(ranges_of(wide), (std::vector<Found>{{byte - 2, byte - 1, Language::Python}}));
}

TEST(ShellEmbeddedCodeRanges, Utf16Offsets) {
    struct Case {
        std::string command;
        std::uint64_t start;
    };
    // The text before the program is 23 ASCII characters plus the echoed one. The two-byte letter
    // is one unit, giving 24, and the emoji is two, giving 25. The cut-off sequence of two bytes
    // counts as one unit, giving 24 again.
    const Case cases[] = {
        {"echo '\xC3\xA9' && python3 -c 'x'", 24},
        {"echo '\xF0\x9F\x98\x80' && python3 -c 'x'", 25},
        {"echo '\xE2\x82' && python3 -c 'x'", 24},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ranges_of(c.command), (std::vector<Found>{{c.start, c.start + 1, Language::Python}})) << c.command;
    }
}

TEST(ShellEmbeddedCodeRanges, NoInputFails) {
    // Unclosed quotes, lone operators and invalid bytes. The string with a null byte is given its
    // length, as it would otherwise end at that byte.
    const Strings commands{"", "'", "\"", "\\", "<<", "python3 -c 'x", "cat <<EOF\nbody", "$(python3 -c 'x')",
                           "${x:-y}", "python3 -c \"$(cat)\"", "env -S", "env -S '", "| | &&", "((", "}",
                           std::string("a\0b", 3), "\xFF\xFE python3 -c 'x'", "python3 -c 'x'\\"};
    for (const auto& command : commands) {
        // The ranges are ignored here; what counts is that the scan returns, since an exception or
        // a crash would fail the test.
        EXPECT_NO_FATAL_FAILURE(ranges_of(command)) << command;
    }
    EXPECT_TRUE(ranges_of("python3 -c 'x").empty());
    // Each of the two invalid bytes counts as one unit: 2, then 3 for the separator and 12 up to
    // the opening quote's end make 17.
    EXPECT_EQ(ranges_of("\xFF\xFE ; python3 -c 'x'"), (std::vector<Found>{{17, 18, Language::Python}}));
}

// Gives the command word followed by its arguments for the first segment only, and nothing when
// there is no segment or no command word in it.
std::optional<Strings> invocation_of(std::string_view command) {
    const ShellScan scan(command);
    const auto segments = scan.command_segments();
    if (segments.empty()) return std::nullopt;
    const auto invocation = embedded_ranges::invocation::invocation_in_segment(segments.front());
    if (!invocation) return std::nullopt;
    // A word whose value is not known before the shell runs, such as "$CMD", shows as ?, which
    // keeps it apart from the empty word ''.
    Strings out{invocation->executable->value.value_or("?")};
    for (const auto& word : testing::render(invocation->arguments)) out.push_back(word);
    return out;
}

// Assignments, time, env with its options, and words such as ! and if are passed over to reach the
// command, whereas sudo is taken as the command itself. A leading > out is passed over too, but 2>
// err is not. When env has an option it does not know, or a word like $X before the command, there
// is no invocation instead of a guess.
TEST(InvocationInSegment, CommandWordAndArguments) {
    struct Case {
        std::string command;
        std::optional<Strings> invocation;
    };
    const Case cases[] = {
        {"time env -u HOME python -c x", Strings{"python", "-c", "x"}},
        {"FOO=1 sudo python", Strings{"sudo", "python"}},
        {"! if then python3 x", Strings{"python3", "x"}},
        {"> out python3 x", Strings{"python3", "x"}},
        {"< in", std::nullopt},
        {"python3 >", Strings{"python3", ">"}},
        {"2> err python3", std::nullopt},
        {"env", std::nullopt},
        {"env -i FOO=1 --chdir=/tmp -- node x", Strings{"node", "x"}},
        {"env -S 'python3 -c x'", std::nullopt},
        {"env --split-string=x", std::nullopt},
        {"env -x python3", std::nullopt},
        {"env $X python3", std::nullopt},
        {"env -C", std::nullopt},
        {"/usr/bin/env '' x", Strings{"", "x"}},
        {"\"$CMD\" x", Strings{"?", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(invocation_of(c.command), c.invocation) << c.command;
    const auto prefix = embedded_ranges::invocation::command_prefix_end(embedded_ranges::lexing::lex_shell("A=1 sudo python", {}));
    // The result is the index of the first token after the assignments, here sudo.
    EXPECT_EQ(prefix, 1u);
    EXPECT_EQ(embedded_ranges::invocation::command_prefix_end({}), 0u);
    // With nothing but assignments the result equals the number of tokens, so it has to be checked
    // before it is used as an index.
    EXPECT_EQ(embedded_ranges::invocation::command_prefix_end(embedded_ranges::lexing::lex_shell("A=1 B=2", {})), 2u);
}

// Only a quoted word standing apart from the option counts, so --split-string='a b' and -S a give
// nothing. In env python3 -S 'x' the option comes after the command and belongs to python3.
TEST(EnvSplitStringInSegment, ContentOfTheQuotedString) {
    struct Case {
        std::string command;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {"env -S 'python3 -c x'", "python3 -c x"},
        {"env -i -u HOME A=1 --split-string \"a b\"", "a b"},
        {"env --split-string='a b'", std::nullopt},
        {"env -S a", std::nullopt},
        {"env -S", std::nullopt},
        {"env python3 -S 'x'", std::nullopt},
        {"time env -S 'x'", "x"},
        {"env", std::nullopt},
    };
    for (const auto& c : cases) {
        const ShellScan scan(c.command);
        // Every row has at least one segment; at would throw if one had none.
        const auto span = embedded_ranges::invocation::env_split_string_in_segment(scan.command_segments().at(0));
        std::optional<std::string> content;
        if (span) content = testing::slice(c.command, *span);
        EXPECT_EQ(content, c.content) << c.command;
    }
}

// Command words, assignments, here-document delimiters and bodies, here-string text and 2>&1 are
// left out, while targets of redirections are kept. Options stay in the list, as the words are
// only candidates. A word with an expansion, such as $DIR, is dropped because its value is
// unknown.
TEST(ShellFileArguments, WordsThatMayNameFiles) {
    struct Case {
        std::string command;
        Strings words;
    };
    const Case cases[] = {
        {"cat <<EOF > out.txt\nbody\nEOF\n", {"out.txt"}},
        {"sed -n 1,20p src/main.rs > out", {"-n", "1,20p", "src/main.rs", "out"}},
        {"FOO=1 grep -r x src 2>&1 < in.txt", {"-r", "x", "src", "in.txt"}},
        {"cat <<< text a.txt", {"a.txt"}},
        {"cmd 2>&1 f", {"f"}},
        {"ls $DIR b", {"b"}},
        {"a; b c", {"c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(embedded_ranges::shell_file_arguments(c.command), c.words) << c.command;
}

// Narrower than the list above: arguments count only for certain commands, so grep and CAT give
// none, and the target of > out is left out. Words are gathered across segments, as with cat and
// head joined by &&.
TEST(ShellFileReaderArguments, ArgumentsOfReadingCommands) {
    struct Case {
        std::string command;
        Strings words;
    };
    const Case cases[] = {
        {"sed -n 1,20p src/main.rs > out", {"-n", "1,20p", "src/main.rs"}},
        {"/bin/cat a \"$B\" c && head -5 d", {"a", "c", "-5", "d"}},
        {"grep x file", {}},
        {"CAT a", {}},
        {"tail -f log | less", {"-f", "log"}},
    };
    for (const auto& c : cases) EXPECT_EQ(embedded_ranges::shell_file_reader_arguments(c.command), c.words) << c.command;
}

// Extensions such as py and yml and full names such as python both give a language, and PY and SQL
// show that case does not matter. A common delimiter like EOF gives none, nor does an empty text.
TEST(DocumentLanguageHint, ExtensionsThenNames) {
    struct Case {
        const char* text;
        std::optional<Language> language;
    };
    const Case cases[] = {{"py", Language::Python}, {"PY", Language::Python}, {"sql", Language::Sql},
                          {"python", Language::Python}, {"EOF", std::nullopt}, {"yml", Language::Yaml},
                          {"", std::nullopt}, {"md", Language::Markdown}, {"SQL", Language::Sql}};
    for (const auto& c : cases) EXPECT_EQ(embedded_ranges::document_payloads::language_hint(c.text), c.language) << c.text;
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell

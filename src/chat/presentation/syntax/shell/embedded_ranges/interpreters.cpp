/*
 * Finds an interpreter's program by walking its argument words from left to right, with a cursor
 * that next_argument_word moves past each word it hands out. One group of functions returns the
 * byte spans of program text, the other answers whether the program comes from standard input;
 * program_ranges and interpreter_uses_stdin pick the rule for a language. Both groups read the
 * same option tables, so they agree on which words are option values and which are operands. A
 * word that cannot be interpreted ends the walk with an empty or false result, even when a program
 * was already found.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/interpreters.hpp"

#include "platform/text/ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::interpreters {

namespace {

using lexing::next_argument_word;
using Language = ShellEmbeddedCodeLanguage;

// True marks an option that consumes the following word when it stands alone and may also carry
// its value joined, as in "-Ilib". A false entry matches as a whole word or as a letter inside a
// cluster, so "-i.bak" is not understood and the walk gives up.
constexpr std::array<OptionSpec, 19> kPerlOptions{{
    {"-0", true}, {"-C", true}, {"-F", true}, {"-I", true}, {"-M", true}, {"-m", true}, {"-x", true},
    {"-a", false}, {"-c", false}, {"-d", false}, {"-i", false}, {"-l", false}, {"-n", false}, {"-p", false},
    {"-s", false}, {"-T", false}, {"-t", false}, {"-U", false}, {"-w", false},
}};
constexpr std::array<std::string_view, 2> kPerlExecution{"-e", "-E"};

// "-OO" needs its own entry because find_option compares whole words and does not take a cluster
// apart. cluster_match, which looks up single letters, never uses that entry.
constexpr std::array<OptionSpec, 18> kPythonOptions{{
    {"-W", true}, {"-X", true},
    {"-B", false}, {"-b", false}, {"-d", false}, {"-E", false}, {"-I", false}, {"-i", false}, {"-O", false},
    {"-OO", false}, {"-P", false}, {"-q", false}, {"-R", false}, {"-s", false}, {"-S", false}, {"-u", false},
    {"-v", false}, {"-x", false},
}};
constexpr std::array<std::string_view, 2> kPythonExecution{"-c", "--command"};
// With "-m" Python runs a named module, so standard input is data for that module and not the
// program.
constexpr std::array<std::string_view, 3> kPythonStdinExecution{"-c", "--command", "-m"};

constexpr std::array<OptionSpec, 16> kRubyOptions{{
    {"-C", true}, {"-E", true}, {"-F", true}, {"-I", true}, {"-K", true}, {"-r", true}, {"-W", true},
    {"-a", false}, {"-c", false}, {"-d", false}, {"-l", false}, {"-n", false}, {"-p", false}, {"-s", false},
    {"-v", false}, {"-w", false},
}};
constexpr std::array<std::string_view, 1> kRubyExecution{"-e"};
// "-S" names a script to look up, so it rules out a program on standard input just as "-e" does.
constexpr std::array<std::string_view, 2> kRubyStdinExecution{"-e", "-S"};

constexpr std::array<std::string_view, 15> kNodeNoValue{
    "-i", "--test-only", "--interactive", "--no-warnings", "--no-deprecation", "--no-strip-types",
    "--trace-uncaught", "--trace-warnings", "--trace-deprecation", "--enable-source-maps",
    "--experimental-vm-modules", "--experimental-strip-types", "--experimental-test-coverage",
    "--experimental-transform-types", "--experimental-import-meta-resolve"};
// Each of these uses up the next word unless its value is joined, which has_attached_option
// checks. An option listed in neither Node table stops the walk, because nobody could tell whether
// the word after it is a value or a script.
constexpr std::array<std::string_view, 29> kNodeWithValue{
    "-C", "-r", "--conditions", "--debug-port", "--diagnostic-dir", "--env-file", "--env-file-if-exists",
    "--experimental-config-file", "--experimental-loader", "--icu-data-dir", "--import", "--input-type",
    "--inspect-port", "--loader", "--openssl-config", "--redirect-warnings", "--report-dir", "--report-directory",
    "--require", "--test-name-pattern", "--test-reporter", "--test-reporter-destination", "--test-rerun-failures",
    "--test-shard", "--test-skip-pattern", "--test-timeout", "--title", "--trace-event-categories",
    "--unhandled-rejections"};
constexpr std::array<std::string_view, 4> kNodeExecution{"-e", "--eval", "-p", "--print"};

constexpr std::array<std::string_view, 31> kJqNoValue{
    "-c", "--compact-output", "-n", "--null-input", "-e", "--exit-status", "-s", "--slurp", "-r", "--raw-output",
    "-R", "--raw-input", "-S", "--sort-keys", "-C", "--color-output", "-M", "--monochrome-output", "-a",
    "--ascii-output", "-j", "--join-output", "--unbuffered", "--stream", "--stream-errors", "--seq",
    "--raw-output0", "--args", "--jsonargs", "-b", "--binary"};
constexpr std::array<std::string_view, 4> kJqOneValue{"-L", "--indent", "--tab", "--library-path"};
// These are followed by two words, so in "--arg n 1 .x" both "n" and "1" must be skipped before
// ".x" can be seen as the filter.
constexpr std::array<std::string_view, 5> kJqTwoValues{"--arg", "--argjson", "--rawfile", "--argfile", "--slurpfile"};
// The one-letter flags of kJqNoValue, for words that combine several. "f" and "L" are left out
// because they take a value: "-nr" passes as flags, while "-nf" makes jq_filter give up.
constexpr std::string_view kJqClusterLetters = "CMRSabcejnrs";
constexpr std::array<std::string_view, 2> kJqFileOptions{"-f", "--from-file"};
constexpr std::array<std::string_view, 2> kGnuAwkFileOptions{"-f", "--file"};
constexpr std::array<std::string_view, 1> kAwkFileOptions{"-f"};

template <class Range>
bool contains(const Range& range, std::string_view value) {
    return std::find(range.begin(), range.end(), value) != range.end();
}

const OptionSpec* find_option(std::span<const OptionSpec> table, std::string_view name) {
    for (const auto& option : table) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// The program of a word once a prefix of `prefix` bytes of its value is taken off.
std::optional<ByteSpan> payload_after_prefix(const ShellLexeme& word, std::size_t prefix) {
    // The quoted part must begin exactly where the prefix ends: for -e'print 1' and a prefix of 2
    // the span is print 1, without the quotes.
    if (word.quoted_tail && word.quoted_tail->prefix_length == prefix) return word.quoted_tail->content;
    // The prefix is counted in the decoded value but added to a source offset. Equal lengths are
    // the sign that no escape was removed in between; with a shorter value the sum could point at
    // the wrong byte.
    if (word.quoted_content && word.value &&
        word.quoted_content->end - word.quoted_content->start == word.value->size()) {
        return ByteSpan{word.quoted_content->start + prefix, word.quoted_content->end};
    }
    if (word.plain) return ByteSpan{word.span.start + prefix, word.span.end};
    return std::nullopt;
}

// For a flag cluster such as "-lne" and the two-character execution option
// `option`: the index just after its letter, when every letter before it is a
// table option without a value.
std::optional<std::size_t> cluster_match(std::string_view value, std::string_view option, std::span<const OptionSpec> table) {
    // Two-character words are left to the exact comparisons of the callers, and a second dash
    // means a long option, whose letters are not flags.
    if (value.size() < 3 || value[0] != '-' || value[1] == '-') return std::nullopt;
    if (option.size() != 2 || option[0] != '-') return std::nullopt;
    const auto letter = value.find(option[1], 1);
    if (letter == std::string_view::npos) return std::nullopt;
    // Example: in "-lne" the letter "e" is at index 3, "l" and "n" are known flags, and the result
    // is 4. In "-Ine" the "I" takes a value, so "ne" is its text and there is no match.
    for (std::size_t k = 1; k < letter; ++k) {
        const std::string flag{'-', value[k]};
        const auto* known = find_option(table, flag);
        if (!known || known->takes_value) return std::nullopt;
    }
    return letter + 1;
}

// A table option that takes a value, given joined to it ("-Ilib", "--opt=v").
bool attached_table_value(std::string_view value, std::span<const OptionSpec> table) {
    for (const auto& option : table) {
        if (!option.takes_value) continue;
        // A two-character option takes whatever follows it directly. Longer names need "=" and at
        // least one character after it, so "--opt=" with nothing behind it does not match.
        if (option.name.size() == 2 && value.size() > 2 && value.starts_with(option.name)) return true;
        if (value.size() > option.name.size() + 1 && value.starts_with(option.name) && value[option.name.size()] == '=') {
            return true;
        }
    }
    return false;
}

bool has_quoted_content(const ShellLexeme* word) { return word && word->quoted_content; }

// A decimal floating-point number, infinity or NaN, as the whole text.
bool parses_as_number(std::string_view text) {
    // std::from_chars also accepts a NaN with a parenthesised suffix, as in "nan(x)", which is
    // refused here.
    if (text.find('(') != std::string_view::npos) return false;
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Stopping early counts as failure, so "-1" is a number and "-1x" is not; a value out of range
    // for double fails through the error code.
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

std::optional<ByteSpan> attached_execution_payload(const ShellLexeme& word, std::span<const std::string_view> options) {
    if (!word.value) return std::nullopt;
    const std::string_view value = *word.value;
    for (const auto option : options) {
        // Long options are passed over, since a program cannot be glued straight onto their name.
        // Without this "--commandx" would be read as "--command" with the program "x".
        if (!option.starts_with('-') || (option.size() >= 2 && option.starts_with("--"))) continue;
        if (value.starts_with(option) && value.size() > option.size()) return payload_after_prefix(word, option.size());
    }
    return std::nullopt;
}

// Programs add up in the order given, so perl -e 'a' -e 'b' yields two spans. The checks run from
// the most specific form to the least: the option as a word of its own, the option with its
// program joined, a cluster, and last the plain table options.
std::vector<ByteSpan> eval_payloads(std::span<const ShellLexeme> arguments, std::span<const std::string_view> options,
                                    std::span<const OptionSpec> table) {
    std::vector<ByteSpan> ranges;
    std::size_t cursor = 0;
    while (const ShellLexeme* word = next_argument_word(arguments, cursor)) {
        // A word whose value is unknown could be an option that changes the meaning of the words
        // after it, so the programs collected so far are dropped too.
        if (!word->value) return {};
        const std::string_view value = *word->value;
        if (contains(options, value)) {
            const ShellLexeme* program = next_argument_word(arguments, cursor);
            // As a separate word the program must be quoted; -e print gives nothing, although the
            // joined "-eprint" is accepted through its plain word.
            if (!has_quoted_content(program)) return {};
            ranges.push_back(*program->quoted_content);
            continue;
        }
        if (const auto payload = attached_execution_payload(*word, options)) {
            ranges.push_back(*payload);
            continue;
        }
        std::optional<std::size_t> after_letter;
        // At most the first two options are tried, which suits lists with their one-letter forms
        // in front; cluster_match refuses a long form such as "--command". With Perl's "-nEe" the
        // try for "-e" fails at the unknown "E", then "-E" matches and gives 3.
        for (std::size_t k = 0; k < std::min<std::size_t>(options.size(), 2) && !after_letter; ++k) {
            after_letter = cluster_match(value, options[k], table);
        }
        if (after_letter) {
            // When the letter ends the word, as in "-lne", the program is the next word. Otherwise
            // it is the rest of this one: "-neprint" gives index 3 and the program print.
            if (*after_letter == value.size()) {
                const ShellLexeme* program = next_argument_word(arguments, cursor);
                if (!has_quoted_content(program)) return {};
                ranges.push_back(*program->quoted_content);
                continue;
            }
            if (const auto payload = payload_after_prefix(*word, *after_letter)) {
                ranges.push_back(*payload);
                continue;
            }
        }
        // The first operand or "--" ends the interpreter's own options. Words behind it belong to
        // the script, so a later "-e" there must not be taken for a program.
        if (value == "--" || value.size() < 2 || value[0] != '-') return ranges;
        if (attached_table_value(value, table)) continue;
        const auto* option = find_option(table, value);
        if (!option) return {};
        // The value has to be consumed here. In perl -I lib -e 'x' the word "lib" would otherwise
        // look like an operand and end the walk before "-e".
        if (option->takes_value && !next_argument_word(arguments, cursor)) return {};
    }
    return ranges;
}

namespace node {

// True for "--import=x" and for a two-character option with joined text such as "-rx". A bare
// "--import" is false, which tells the callers to consume the next word as its value.
bool has_attached_option(std::string_view value) {
    for (const auto option : kNodeWithValue) {
        if (value.size() > option.size() + 1 && value.starts_with(option) && value[option.size()] == '=') return true;
        if (option.size() == 2 && value.size() >= 3 && value.starts_with(option)) return true;
    }
    return false;
}

// Unlike eval_payloads this keeps a single program, and a later execution option replaces an
// earlier one.
std::optional<ByteSpan> eval_payload(std::span<const ShellLexeme> arguments) {
    std::optional<ByteSpan> result;
    std::size_t cursor = 0;
    while (const ShellLexeme* word = next_argument_word(arguments, cursor)) {
        if (!word->value) return std::nullopt;
        const std::string_view value = *word->value;
        if (contains(kNodeExecution, value)) {
            const ShellLexeme* program = next_argument_word(arguments, cursor);
            if (!program) return std::nullopt;
            // An unquoted program clears the result on purpose of the assignment: a span from an
            // earlier option must not survive when a later one overrides it.
            result = program->quoted_content;
            continue;
        }
        if (value.size() < 2) return result;
        if (value.size() > 2 && (value.starts_with("-e") || value.starts_with("-p"))) {
            if (const auto payload = payload_after_prefix(*word, 2)) {
                result = payload;
                continue;
            }
        }
        if (value == "--" || value[0] != '-') return result;
        if (contains(kNodeNoValue, value) || has_attached_option(value)) continue;
        if (contains(kNodeWithValue, value)) {
            if (!next_argument_word(arguments, cursor)) return std::nullopt;
            continue;
        }
        // An unknown option discards the result as well, because the words after it can no longer
        // be told apart.
        return std::nullopt;
    }
    return result;
}

} // namespace node

// Decides by name alone: the last path component, without ".exe" and without regard to case, so
// "C:\bin\GAWK.EXE" counts and plain "awk" does not. The answer controls which options
// awk_programs accepts.
bool is_gnu_awk(const ShellLexeme& executable) {
    if (!executable.value) return false;
    std::string_view name = *executable.value;
    if (const auto separator = name.find_last_of("/\\"); separator != std::string_view::npos) name.remove_prefix(separator + 1);
    if (name.size() >= 4 && platform::text::ascii_iequals(name.substr(name.size() - 4), ".exe")) {
        if (name.size() == 4) return false;
        name.remove_suffix(4);
    }
    return platform::text::ascii_iequals(name, "gawk");
}

// The program comes from one of three places: "-e" or "--source" with gawk, a file named by "-f",
// or the first operand. Either of the first two turns that operand into an input file, which is
// why both are remembered until the operand is reached.
std::vector<ByteSpan> awk_programs(const ShellLexeme& executable, std::span<const ShellLexeme> arguments) {
    const bool gnu = is_gnu_awk(executable);
    std::vector<ByteSpan> ranges;
    bool program_file = false;
    std::size_t cursor = 0;
    // The operand program, unless one was already given.
    auto operand = [&](const ShellLexeme& word) -> std::vector<ByteSpan> {
        // With a program file and no inline program the list returned here is empty, so a quoted
        // input file name is not mistaken for code.
        if (!ranges.empty() || program_file) return ranges;
        if (word.quoted_content) return {*word.quoted_content};
        return {};
    };
    while (const ShellLexeme* word = next_argument_word(arguments, cursor)) {
        if (!word->value) return {};
        const std::string_view value = *word->value;
        if (value == "-e" || value == "--source") {
            if (!gnu) return {};
            const ShellLexeme* program = next_argument_word(arguments, cursor);
            if (!has_quoted_content(program)) return {};
            ranges.push_back(*program->quoted_content);
            continue;
        }
        if (gnu) {
            std::optional<std::size_t> prefix;
            if (value.size() > 2 && value.starts_with("-e")) prefix = 2;
            // Nine is the length of "--source=", and the size test demands at least one byte of
            // program behind it.
            if (value.size() > 9 && value.starts_with("--source=")) prefix = 9;
            if (prefix) {
                if (const auto payload = payload_after_prefix(*word, *prefix)) {
                    ranges.push_back(*payload);
                    continue;
                }
            }
        }
        if (value == "--") {
            // The word after "--" is the operand even when it begins with a dash, so it skips the
            // option checks below.
            const ShellLexeme* program = next_argument_word(arguments, cursor);
            if (!program) return {};
            return operand(*program);
        }
        if (value == "-f" || (gnu && value == "--file")) {
            const ShellLexeme* file = next_argument_word(arguments, cursor);
            if (!file || !file->value) return {};
            program_file = true;
            continue;
        }
        if ((value.size() > 2 && value.starts_with("-f")) || (gnu && value.starts_with("--file="))) {
            program_file = true;
            continue;
        }
        // The separator or assignment is consumed here; in awk -F : '{print $1}' the ":" would
        // otherwise be taken for the program.
        if (value == "-F" || value == "-v" || value == "--assign") {
            if (!next_argument_word(arguments, cursor)) return {};
            continue;
        }
        if (value.size() > 2 && (value.starts_with("-F") || value.starts_with("-v"))) continue;
        if (gnu) {
            if (value == "-i" || value == "-l" || value == "--include" || value == "--load") {
                const ShellLexeme* next = next_argument_word(arguments, cursor);
                if (!next || !next->value) return {};
                continue;
            }
            if ((value.size() > 2 && (value.starts_with("-i") || value.starts_with("-l"))) ||
                value.starts_with("--include=") || value.starts_with("--load=")) {
                continue;
            }
        }
        if (value == "-b" || value == "-c" || value == "-n" || value == "-p" || value == "-O" || value == "--posix" ||
            value == "--sandbox" || value == "--traditional" || value == "--characters-as-bytes" ||
            (value.size() >= 6 && value.starts_with("--lint"))) {
            continue;
        }
        if (lexing::is_assignment(value)) continue;
        // An unknown option may or may not own the next word, so guessing the operand from here on
        // could mark an input file as code.
        if (value.starts_with('-')) return {};
        return operand(*word);
    }
    return ranges;
}

// Works in two steps: the loop finds the word that holds the filter, then the checks after it
// decide whether its source text can be shown as code.
std::vector<ByteSpan> jq_filter(std::span<const ShellLexeme> arguments) {
    std::size_t cursor = 0;
    const ShellLexeme* filter = nullptr;
    while (const ShellLexeme* word = next_argument_word(arguments, cursor)) {
        if (!word->value) return {};
        const std::string_view value = *word->value;
        if (value == "--") {
            filter = next_argument_word(arguments, cursor);
            break;
        }
        // The filter is in a file, so the operands that remain are inputs and none of them is
        // code.
        if (value == "-f" || value == "--from-file" || value.starts_with("--from-file=")) return {};
        if (contains(kJqOneValue, value)) {
            if (!next_argument_word(arguments, cursor)) return {};
            continue;
        }
        if (contains(kJqTwoValues, value)) {
            if (!next_argument_word(arguments, cursor) || !next_argument_word(arguments, cursor)) return {};
            continue;
        }
        if (contains(kJqNoValue, value)) continue;
        if (value.empty() || value[0] != '-') {
            filter = word;
            break;
        }
        if (value.size() > 2 && value[1] != '-' &&
            value.substr(1).find_first_not_of(kJqClusterLetters) == std::string_view::npos) {
            continue;
        }
        // A negative number such as "-1" is a valid filter although it looks like an option. The
        // test comes after the flag checks, so known flags keep their meaning.
        if (parses_as_number(value)) {
            filter = word;
            break;
        }
        return {};
    }
    if (!filter) return {};
    if (filter->quoted_content) return {*filter->quoted_content};
    if (!filter->plain || !filter->value) return {};
    // The shell may expand an unquoted word with these characters into file names, so the text of
    // .a[0] is not certain to be what jq receives.
    if (filter->value->find_first_of("*?[") != std::string::npos) return {};
    // An operator that touches the end of the word makes its limit doubtful: ".a>out" gives
    // nothing, while ".a >out" gives ".a".
    for (const auto& lexeme : arguments) {
        if (!lexeme.is_word() && lexeme.position() == filter->span.end) return {};
    }
    return {filter->span};
}

// True when the walk meets neither an inline program nor a script name, which includes an empty
// argument list: the interpreter then has nowhere else to read its program from.
bool stdin_after_known_options(std::span<const ShellLexeme> arguments, std::span<const std::string_view> options,
                               std::span<const OptionSpec> table) {
    std::size_t cursor = 0;
    while (const ShellLexeme* word = next_argument_word(arguments, cursor)) {
        if (!word->value) return false;
        const std::string_view value = *word->value;
        if (value == "-") continue;
        if (value == "--") {
            const ShellLexeme* next = next_argument_word(arguments, cursor);
            if (!next || !next->value) return true;
            return next->value->size() == 1 ? *next->value == "-" : false;
        }
        if (contains(options, value)) return false;
        if (attached_execution_payload(*word, options)) return false;
        if (value.size() >= 3) {
            if (value[0] != '-') return false;
            // Looks for an execution letter inside a cluster, so "-lne" answers false here. If the
            // rest after the letter cannot be read as a program, the word falls through to the
            // table, fails as unknown and still gives false.
            if (value[1] != '-') {
                std::size_t tried = 0;
                for (const auto option : options) {
                    if (option.size() != 2 || tried == 3) continue;
                    ++tried;
                    const auto after_letter = cluster_match(value, option, table);
                    if (after_letter && (*after_letter == value.size() || payload_after_prefix(*word, *after_letter))) {
                        return false;
                    }
                }
            }
        } else if (value.empty() || value[0] != '-') {
            return false;
        }
        if (attached_table_value(value, table)) continue;
        const auto* option = find_option(table, value);
        // Answering false for an unknown option avoids marking a here-document as code when it may
        // be plain data.
        if (!option) return false;
        if (option->takes_value && !next_argument_word(arguments, cursor)) return false;
    }
    return true;
}

// The first separate option word found settles the answer, by whether the word after it is "-".
// Other words are passed over without consulting an option table.
bool option_names_stdin_file(std::span<const ShellLexeme> arguments, std::span<const std::string_view> names) {
    std::size_t cursor = 0;
    while (const ShellLexeme* word = next_argument_word(arguments, cursor)) {
        if (!word->value) return false;
        const std::string_view value = *word->value;
        if (contains(names, value)) {
            const ShellLexeme* next = next_argument_word(arguments, cursor);
            return next && next->value && *next->value == "-";
        }
        for (const auto name : names) {
            if (name.size() == 2 && value.size() == 3 && value.starts_with(name) && value[2] == '-') return true;
            // The two extra bytes are "=-": "--from-file=-" has 13 characters against 11 for the
            // name.
            if (value.size() == name.size() + 2 && value.starts_with(name) && value.ends_with("=-")) return true;
        }
    }
    return false;
}

bool perl_uses_stdin(std::span<const ShellLexeme> arguments) {
    for (const auto& lexeme : arguments) {
        if (!lexeme.value || !lexeme.value->starts_with("-0")) continue;
        const std::string_view rest = std::string_view(*lexeme.value).substr(2);
        // The table gives "-0" a joined value, so in "-0ne" the letters "ne" would pass as that
        // value and hide two real switches. Digits such as "-0777" are a true value and go on to
        // the general walk.
        if (std::any_of(rest.begin(), rest.end(), [](char c) { return c < '0' || c > '9'; })) return false;
    }
    return stdin_after_known_options(arguments, kPerlExecution, kPerlOptions);
}

// Follows the same steps as node::eval_payload, with the opposite aim: anything that supplies a
// program gives false, and reaching the end of the words gives true.
bool node_uses_stdin(std::span<const ShellLexeme> arguments) {
    std::size_t cursor = 0;
    while (const ShellLexeme* word = next_argument_word(arguments, cursor)) {
        if (!word->value) return false;
        const std::string_view value = *word->value;
        if (contains(kNodeExecution, value)) return false;
        if (value == "--") {
            const ShellLexeme* next = next_argument_word(arguments, cursor);
            if (next && next->value) return *next->value == "-";
            return true;
        }
        if (value == "-") continue;
        if (value.size() > 2 && (value.starts_with("-e") || value.starts_with("-p")) && payload_after_prefix(*word, 2)) {
            return false;
        }
        if (contains(kNodeNoValue, value) || node::has_attached_option(value)) continue;
        if (contains(kNodeWithValue, value)) {
            if (!next_argument_word(arguments, cursor)) return false;
            continue;
        }
        // Both a script name and an unknown option end up here, since neither leaves standard
        // input as the certain source of the program.
        return false;
    }
    return true;
}

std::vector<ByteSpan> program_ranges(ShellEmbeddedCodeLanguage language, const Invocation& invocation) {
    const auto arguments = invocation.arguments;
    switch (language) {
    case Language::Python: return eval_payloads(arguments, kPythonExecution, kPythonOptions);
    case Language::Ruby: return eval_payloads(arguments, kRubyExecution, kRubyOptions);
    case Language::Perl: return eval_payloads(arguments, kPerlExecution, kPerlOptions);
    case Language::Javascript: {
        const auto payload = node::eval_payload(arguments);
        return payload ? std::vector<ByteSpan>{*payload} : std::vector<ByteSpan>{};
    }
    case Language::Jq: return jq_filter(arguments);
    // The executable is dereferenced without a check, so the invocation must carry one; it is
    // needed to tell gawk from other awks.
    case Language::Awk: return awk_programs(*invocation.executable, arguments);
    default: return {};
    }
}

bool interpreter_uses_stdin(ShellEmbeddedCodeLanguage language, const Invocation& invocation) {
    const auto arguments = invocation.arguments;
    switch (language) {
    case Language::Python: return stdin_after_known_options(arguments, kPythonStdinExecution, kPythonOptions);
    case Language::Ruby: return stdin_after_known_options(arguments, kRubyStdinExecution, kRubyOptions);
    case Language::Perl: return perl_uses_stdin(arguments);
    case Language::Javascript: return node_uses_stdin(arguments);
    // For jq and awk, standard input is normally the data to process. It holds the program just
    // when the file option names "-", so these two do not use the walk of the other languages.
    case Language::Jq: return option_names_stdin_file(arguments, kJqFileOptions);
    case Language::Awk:
        return is_gnu_awk(*invocation.executable) ? option_names_stdin_file(arguments, kGnuAwkFileOptions)
                                                  : option_names_stdin_file(arguments, kAwkFileOptions);
    default: return false;
    }
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::interpreters

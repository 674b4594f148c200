/*
 * Decides, for a word that may name a wrapper such as sudo or timeout, at which word the wrapped
 * command starts. Wrappers with simple options share one table-driven skipper; env, stdbuf, setsid
 * and timeout have their own step functions because their rules need more than a table. The caller
 * passes each resulting index back in until a word is no wrapper. Indexes may point past the last
 * word, so they have to be checked before use.
 */
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/wrappers.hpp"

#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/command_prefix.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/environment_options.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/words.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::wrappers {
namespace {

using command_prefix::statically_resolved_word;
using Kind = WrapperStep::Kind;

constexpr WrapperStep kOpaque{Kind::Opaque, 0};
constexpr WrapperStep next_at(std::size_t index) { return {Kind::Next, index}; }

bool contains(OptionNames names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Without a `=`, find returns npos and substr then yields the whole word.
std::string_view option_name(std::string_view value) { return value.substr(0, value.find('=')); }

// Wrappers whose options are plain tables.
constexpr std::array<std::string_view, 1> kExecStops{"--help"};
constexpr std::array<std::string_view, 2> kTimeLong{"--format", "--output"};
constexpr std::array<std::string_view, 2> kHelpVersion{"--help", "--version"};
constexpr std::array<std::string_view, 8> kSudoLong{"--chdir", "--close-from", "--group", "--host",
                                                    "--prompt", "--role", "--type", "--user"};
// Entries are compared with the whole option name, dashes included, so short and long spellings
// are listed separately.
constexpr std::array<std::string_view, 11> kSudoStops{
    "-K", "-V", "-k", "-l", "-v", "--help", "--list", "--remove-timestamp", "--reset-timestamp", "--validate",
    "--version"};
constexpr std::array<std::string_view, 1> kNiceLong{"--adjustment"};
constexpr std::array<std::string_view, 9> kXargsLong{"--arg-file", "--delimiter", "--eof",
                                                     "--max-args", "--max-chars", "--max-lines",
                                                     "--max-procs", "--process-slot-var", "--replace"};
constexpr std::array<std::string_view, 2> kCommandStops{"-V", "-v"};
constexpr std::array<std::string_view, 5> kBusyboxStops{"--help", "--install", "--list", "--list-full",
                                                        "--show"};

// The tables hold views and spans, not copies, so the arrays behind them need static storage.
struct TableWrapper {
    std::string_view name;
    OptionTables tables;
};

// Built on first use and shared from then on. The array size is part of the type, so it has to
// grow along with the list.
const std::array<TableWrapper, 8>& table_wrappers() {
    static const std::array<TableWrapper, 8> wrappers{{
        {"exec", {"a", {}, kExecStops}},
        {"time", {"fo", kTimeLong, kHelpVersion}},
        {"sudo", {"CDghpRrTtUu", kSudoLong, kSudoStops}},
        {"nice", {"n", kNiceLong, kHelpVersion}},
        {"nohup", {"", {}, kHelpVersion}},
        {"xargs", {"EIJLPRSadns", kXargsLong, kHelpVersion}},
        {"command", {"", {}, kCommandStops}},
        {"busybox", {"", {}, kBusyboxStops}},
    }};
    return wrappers;
}

WrapperStep env_step(Words words, std::size_t index) {
    using command_prefix::environment_options::EnvOptionScan;
    const auto scan = command_prefix::environment_options::scan_env_options(words, index + 1);
    // A split string is followed on its own, as a script.
    if (scan.kind != EnvOptionScan::Kind::Continue) return kOpaque;
    // Assignments follow env's options: in `env -u A B=1 rm` the scan ends at `B=1`, and the skip
    // moves on to `rm`.
    return next_at(command_prefix::skip_environment_assignments(words, scan.next));
}

// A buffering mode: L (not for input), or a size such as 4, +1K, 2MiB or 3kB.
bool valid_buffer_mode(std::string_view mode, bool input) {
    while (!mode.empty() && (mode.front() == ' ' || mode.front() == '\t')) mode.remove_prefix(1);
    if (mode == "L") return !input;
    std::size_t pos = 0;
    // One leading plus sign is allowed, but digits must follow it: `+1K` passes and `+K` does not.
    if (pos < mode.size() && mode[pos] == '+') ++pos;
    const auto digits_start = pos;
    while (pos < mode.size() && mode[pos] >= '0' && mode[pos] <= '9') ++pos;
    if (pos == digits_start) return false;
    if (pos == mode.size()) return true;
    // One unit letter, then nothing, `B` or `iB`. For `2MiB` the unit is `M` and the suffix `iB`.
    // The number is never converted, so its length cannot overflow anything.
    if (std::string_view("EGKMPQRTYZk").find(mode[pos]) == std::string_view::npos) return false;
    const auto suffix = mode.substr(pos + 1);
    return suffix.empty() || suffix == "B" || suffix == "iB";
}

// Holds the options without a mode as well, because abbreviations must be resolved against the
// full set; the next table lists those that take one.
constexpr std::array<std::string_view, 5> kStdbufLong{"--error", "--help", "--input", "--output", "--version"};
constexpr std::array<std::string_view, 3> kStdbufModes{"--error", "--input", "--output"};

// Each round consumes one option, in one word when the mode is attached and in two when it is
// separate. Anything unreadable makes the wrapper opaque, as does an invalid mode, with which
// stdbuf would run nothing.
WrapperStep stdbuf_step(Words words, std::size_t index) {
    bool option_seen = false;
    // stdbuf refuses to run without a buffering option, so a command word counts only after at
    // least one was seen.
    auto options_end = [&](std::size_t at) { return option_seen && at < words.size() ? next_at(at) : kOpaque; };
    std::size_t j = index + 1;
    while (j < words.size()) {
        const auto& word = words[j];
        if (word.redirection) return kOpaque;
        const auto value = statically_resolved_word(word.text);
        if (!value) {
            // A word such as `-o"$x"` has an unknown mode but a known shape: one option in one
            // word. It can therefore be skipped without knowing the value.
            if (!dynamic_attached_short_option(word.text, "eio") &&
                !dynamic_attached_long_option(word.text, kStdbufLong, kStdbufModes)) {
                return kOpaque;
            }
            option_seen = true;
            ++j;
            continue;
        }
        if (*value == "--") return options_end(j + 1);
        if (value->size() <= 1 || value->front() != '-') return options_end(j);

        bool input = false;
        std::optional<std::string> attached;
        if ((*value)[1] != '-') {
            // Only the first letter is an option, since everything behind it is the mode: `-oL`
            // gives `o` with mode `L`.
            const char letter = (*value)[1];
            if (letter != 'e' && letter != 'i' && letter != 'o') return kOpaque;
            input = letter == 'i';
            if (value->size() > 2) attached = value->substr(2);
        } else {
            const auto equals = value->find('=');
            const auto option = unique_long_option(option_name(*value), kStdbufLong);
            if (!option || *option == "--help" || *option == "--version") return kOpaque;
            // Remembered because line buffering is not a valid mode for input.
            input = *option == "--input";
            if (equals != std::string::npos) attached = value->substr(equals + 1);
        }
        if (attached) {
            if (!valid_buffer_mode(*attached, input)) return kOpaque;
            ++j;
        } else {
            // The mode must be the next word; `stdbuf -o` alone runs nothing.
            if (j + 1 >= words.size()) return kOpaque;
            const auto& mode_word = words[j + 1];
            const auto mode = mode_word.redirection ? std::nullopt : statically_resolved_word(mode_word.text);
            // A mode known only at run time may be valid.
            if (mode && !valid_buffer_mode(*mode, input)) return kOpaque;
            j += 2;
        }
        option_seen = true;
    }
    return kOpaque;
}

constexpr std::array<std::string_view, 5> kSetsidLong{"--ctty", "--fork", "--help", "--version", "--wait"};

// No setsid option takes an argument, so each option is exactly one word.
WrapperStep setsid_step(Words words, std::size_t index) {
    std::size_t j = index + 1;
    while (j < words.size()) {
        const auto& word = words[j];
        if (word.redirection) return kOpaque;
        const auto value = statically_resolved_word(word.text);
        if (!value) return kOpaque;
        if (*value == "--") {
            ++j;
            break;
        }
        if (value->size() <= 1 || value->front() != '-') break;
        if ((*value)[1] != '-') {
            // Flags may be clustered, as in `-fw`, but a single unknown letter makes the whole
            // word unreadable.
            if (!std::all_of(value->begin() + 1, value->end(), [](char c) { return c == 'c' || c == 'f' || c == 'w'; }))
                return kOpaque;
        } else {
            // A value attached to an option that takes none is an error, so no command would run.
            if (value->find('=') != std::string::npos) return kOpaque;
            const auto option = unique_long_option(*value, kSetsidLong);
            if (!option || *option == "--help" || *option == "--version") return kOpaque;
        }
        ++j;
    }
    // Reached after `--`, at the first non-option word, or when the words run out; only the last
    // case leaves no command.
    return j < words.size() ? next_at(j) : kOpaque;
}

constexpr std::array<std::string_view, 7> kTimeoutLong{"--foreground", "--help", "--kill-after",
                                                       "--preserve-status", "--signal", "--verbose",
                                                       "--version"};
constexpr std::array<std::string_view, 2> kTimeoutWithArgument{"--kill-after", "--signal"};

// The index of the duration word; absent when the options cannot be read.
std::optional<std::size_t> timeout_duration(Words words, std::size_t index) {
    std::size_t j = index + 1;
    while (j < words.size()) {
        const auto& word = words[j];
        if (word.redirection) return std::nullopt;
        const auto value = statically_resolved_word(word.text);
        // A dynamic word is one option if it has the shape of one with an attached value.
        // Otherwise it is taken as the duration, so `timeout $T rm x` still leads to `rm`.
        if (!value) {
            if (dynamic_attached_short_option(word.text, "fkpsv") ||
                dynamic_attached_long_option(word.text, kTimeoutLong, kTimeoutWithArgument)) {
                ++j;
                continue;
            }
            return j;
        }
        // The duration follows directly and may be past the end, which the caller checks.
        if (*value == "--") return j + 1;
        if (value->size() <= 1 || value->front() != '-') return j;
        if ((*value)[1] == '-') {
            const bool attached = value->find('=') != std::string::npos;
            const auto option = unique_long_option(option_name(*value), kTimeoutLong);
            if (!option || *option == "--help" || *option == "--version") return std::nullopt;
            if (contains(kTimeoutWithArgument, *option)) {
                // `--signal=KILL` is one word, `--signal KILL` two.
                j += attached ? 1 : 2;
            } else {
                if (attached) return std::nullopt;
                ++j;
            }
            continue;
        }
        std::size_t consumed = 1;
        // Flags are passed over until a letter that takes an argument. In `-vk 5` the `k` comes
        // last, so the next word belongs to it; in `-k5` the value is attached.
        for (std::size_t k = 1; k < value->size(); ++k) {
            const char letter = (*value)[k];
            if (letter == 'f' || letter == 'p' || letter == 'v') continue;
            if (letter != 'k' && letter != 's') return std::nullopt;
            if (k + 1 == value->size()) consumed = 2;
            break;
        }
        j += consumed;
    }
    return std::nullopt;
}

WrapperStep timeout_step(Words words, std::size_t index) {
    const auto duration = timeout_duration(words, index);
    // Both the duration and a command behind it have to exist. For `timeout -k 5 10 rm x` the
    // duration is word 3 and the command starts at 4.
    if (!duration || *duration + 1 >= words.size()) return kOpaque;
    return next_at(*duration + 1);
}

} // namespace

// The same values as the `time` entry of the wrapper table; a change to one belongs in the other
// too.
const OptionTables& time_option_tables() {
    static const OptionTables tables{"fo", kTimeLong, kHelpVersion};
    return tables;
}

// Moves over one option per round, with its argument if that is a separate word. A redirection, a
// dynamic word or a word without a dash ends the options and is itself the result.
std::optional<std::size_t> skip_wrapper_options(Words words, std::size_t start, const OptionTables& tables) {
    std::size_t j = start;
    while (j < words.size()) {
        const auto& word = words[j];
        if (word.redirection) return j;
        const auto value = statically_resolved_word(word.text);
        if (!value || value->size() <= 1 || value->front() != '-') return j;
        // Has to come before the branches below, which would step over `--` as an ordinary long
        // option and go on reading options.
        if (*value == "--") return j + 1;
        const auto name = option_name(*value);
        // Tested on the name alone and before any skipping, so a stop option also counts with a
        // value attached.
        if (contains(tables.stop_options, name)) return std::nullopt;
        if (value->find('=') != std::string::npos) {
            ++j;
        } else if (contains(tables.long_options_with_argument, name)) {
            j += 2;
        } else if ((*value)[1] != '-') {
            // The first letter that takes an argument decides. With sudo, `-nu root` has `u` at
            // the end, so two words are skipped; `-uroot` has it earlier, so one is. If no letter
            // matches, npos differs from the last position and one word is skipped.
            const auto letter = value->find_first_of(tables.letters_with_argument, 1);
            j += letter == value->size() - 1 ? 2 : 1;
        } else {
            ++j;
        }
    }
    // May be one past the size if the last option lacks its argument.
    return j;
}

WrapperStep wrapper_step(Words words, std::size_t index, std::string_view executable) {
    const auto name = command_prefix::command_basename(executable);
    for (const auto& wrapper : table_wrappers()) {
        if (wrapper.name != name) continue;
        auto next = skip_wrapper_options(words, index + 1, wrapper.tables);
        if (!next) return kOpaque;
        // sudo accepts assignments between its options and the command, as in `sudo A=1 rm`.
        if (name == "sudo") next = command_prefix::skip_environment_assignments(words, *next);
        return next_at(*next);
    }
    if (name == "env") return env_step(words, index);
    if (name == "stdbuf") return stdbuf_step(words, index);
    if (name == "setsid") return setsid_step(words, index);
    if (name == "timeout") return timeout_step(words, index);
    return {Kind::NotWrapper, 0};
}

std::optional<std::string_view> unique_long_option(std::string_view name, OptionNames table) {
    // An exact match wins even where longer entries begin with the same text.
    if (const auto exact = std::find(table.begin(), table.end(), name); exact != table.end()) return *exact;
    std::optional<std::string_view> match;
    for (const auto entry : table) {
        if (!entry.starts_with(name)) continue;
        // A second match makes the abbreviation ambiguous: among timeout's options, `--ver` fits
        // both `--verbose` and `--version` and so gives no result.
        if (match) return std::nullopt;
        match = entry;
    }
    return match;
}

std::optional<std::string_view> dynamic_attached_long_option(std::string_view raw, OptionNames table,
                                                             OptionNames accepted) {
    const auto equals = raw.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // Only the part before the `=` must be literal. The value may be anything, since it belongs to
    // the same word and does not move the index.
    const auto name = input::syntax::literal_shell_word(raw.substr(0, equals));
    if (!name) return std::nullopt;
    const auto option = unique_long_option(*name, table);
    // The name is resolved against all options first and then checked against the accepted ones,
    // so `--help="$x"` is refused.
    if (!option || !contains(accepted, *option)) return std::nullopt;
    return option;
}

bool dynamic_attached_short_option(std::string_view raw, std::string_view letters) {
    if (!raw.starts_with('-') || raw.starts_with("--")) return false;
    for (std::size_t k = 1; k < raw.size(); ++k) {
        // At least one option letter must come before the dynamic part: `-o"$x"` passes, but `-$x`
        // could be any option and does not.
        if (std::string_view("\"$*?[`").find(raw[k]) != std::string_view::npos) return k > 1;
        if (letters.find(raw[k]) == std::string_view::npos) return false;
    }
    // No quote or expansion character was found, so there is no dynamic value.
    return false;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::wrappers

/*
 * Turns a command that hands env one string to split into an `env` script with the arguments
 * written out. The command is followed from its prefix through its wrappers to env; then the
 * `${NAME}` references in the string are replaced, the result is split by quotes and escapes, and
 * each argument is quoted again for a shell. Replacement comes before splitting, so the values are
 * split along with the rest. A malformed string gives no invocation, while a variable without a
 * known value is reported as a kind of its own.
 */
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/environment.hpp"

#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/command_prefix.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/environment_options.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/wrappers.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"
#include "utils/text/unicode.hpp"

#include <utility>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::environment {
namespace {

using command_prefix::environment_options::EnvOptionScan;

// A single-quoted text cannot hold its own quote mark, so the quotes are closed, the mark is added
// in double quotes and they are opened again: `it's` becomes `'it'"'"'s'`. An empty argument
// becomes `''` and so remains a word.
std::string single_quoted(std::string_view argument) {
    std::string quoted = "'";
    for (const char c : argument) {
        if (c == '\'') {
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::optional<EnvSplitInvocation> rebuilt_invocation(Words words, std::size_t env_index, const EnvOptionScan& scan) {
    const auto expanded = expand_env_variables(
        scan.text, command_prefix::environment_options::scalar_environment_values(words, env_index));
    // Kept apart from Invalid so that the caller learns that a split string exists whose content
    // is not known.
    if (expanded.kind == EnvExpansion::Kind::UnknownVariable) {
        return EnvSplitInvocation{EnvSplitInvocation::Kind::UnknownVariable, {}, scan.offset};
    }
    if (expanded.kind == EnvExpansion::Kind::Invalid) return std::nullopt;
    const auto arguments = split_env_string(expanded.text);
    if (!arguments) return std::nullopt;
    std::vector<std::string> entries;
    for (const auto& argument : *arguments) entries.push_back(single_quoted(argument));
    for (std::size_t k = scan.next; k < words.size(); ++k) {
        // The words after the split string are still raw shell text, so they are added as written;
        // quoting them again would change their meaning.
        if (!words[k].redirection) entries.push_back(words[k].text);
    }
    if (entries.empty()) return std::nullopt;
    std::string script = "env";
    // With "rm -rf" as the split string and `/` as the word after it, the script is `env 'rm'
    // '-rf' /`.
    for (const auto& entry : entries) script += ' ' + entry;
    return EnvSplitInvocation{EnvSplitInvocation::Kind::Script, std::move(script), scan.offset};
}

// What one backslash escape outside single quotes adds to the open token.
enum class EscapeEffect { Append, EndToken, EndSplitting, Invalid };

// Only Append changes the token here; the other effects are left to the caller, which owns the
// list of arguments.
EscapeEffect escape_effect(char escaped, bool in_double_quotes, std::string& token) {
    switch (escaped) {
    case '"': case '#': case '$': case '\'': case '\\': token += escaped; return EscapeEffect::Append;
    case '_':
        // Outside quotes `a\_b` gives the two arguments "a" and "b"; in double quotes it gives the
        // single text "a b".
        if (!in_double_quotes) return EscapeEffect::EndToken;
        token += ' ';
        return EscapeEffect::Append;
    case 'a': token += '\a'; return EscapeEffect::Append;
    case 'b': token += '\b'; return EscapeEffect::Append;
    case 'f': token += '\f'; return EscapeEffect::Append;
    case 'n': token += '\n'; return EscapeEffect::Append;
    case 'r': token += '\r'; return EscapeEffect::Append;
    case 't': token += '\t'; return EscapeEffect::Append;
    case 'v': token += '\v'; return EscapeEffect::Append;
    case 'c': return in_double_quotes ? EscapeEffect::Invalid : EscapeEffect::EndSplitting;
    default: return EscapeEffect::Invalid;
    }
}

} // namespace

std::optional<EnvSplitInvocation> literal_env_split_invocation(Words words) {
    auto index = command_prefix::skip_command_prefix(words);
    while (index < words.size() && !words[index].redirection) {
        const auto value = command_prefix::statically_resolved_word(words[index].text);
        // A name that is not statically known ends the search, since there is no telling whether
        // it is a wrapper.
        if (!value) return std::nullopt;
        if (command_prefix::command_basename(*value) == "env") {
            const auto scan = command_prefix::environment_options::scan_env_options(words, index + 1);
            // An env without a split string does not end the search: it goes on to the wrapper
            // step below like other names, so an env further along can still be found.
            if (scan.kind == EnvOptionScan::Kind::SplitString) return rebuilt_invocation(words, index, scan);
        }
        const auto step = wrappers::wrapper_step(words, index, *value);
        if (step.kind != wrappers::WrapperStep::Kind::Next) return std::nullopt;
        index = step.index;
    }
    return std::nullopt;
}

EnvExpansion expand_env_variables(std::string_view text, const std::map<std::string, std::string>& values) {
    bool single = false;
    bool dbl = false;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Comes before the quote tests and applies inside single quotes too, where the splitter
        // reads `\'` as a plain quote; otherwise the quote state here would differ from the
        // splitter's. The pair is copied undecoded because the splitter decodes it, and `\$` thus
        // starts no variable.
        if (c == '\\') {
            if (i + 1 >= text.size()) return {};
            out += text.substr(i, 2);
            ++i;
        } else if (c == '\'' && !dbl) {
            single = !single;
            // The quotes stay in the output, as the splitter still needs them.
            out += c;
        } else if (c == '"' && !single) {
            dbl = !dbl;
            out += c;
        } else if (c == '$' && !single) {
            // Only the braced form is taken; a bare `$NAME` ends the expansion.
            if (i + 1 >= text.size() || text[i + 1] != '{') return {};
            const auto close = text.find('}', i + 2);
            if (close == std::string_view::npos) return {};
            const auto name = text.substr(i + 2, close - i - 2);
            if (!input::syntax::is_shell_identifier(name)) return {};
            const auto value = values.find(std::string(name));
            if (value == values.end()) return {EnvExpansion::Kind::UnknownVariable, {}};
            // The value is not scanned again, so a `$` inside it is not expanded.
            out += value->second;
            // The loop's own increment then steps over the closing brace.
            i = close;
        } else {
            out += c;
        }
    }
    return {EnvExpansion::Kind::Expanded, std::move(out)};
}

std::optional<std::vector<std::string>> split_env_string(std::string_view text) {
    enum class Quote { None, Single, Double };
    auto quote = Quote::None;
    std::vector<std::string> arguments;
    std::string token;
    // Tells an empty argument from no argument: `'' a` gives two arguments, of which the first is
    // empty.
    bool open = false;
    auto end_token = [&] {
        if (open) arguments.push_back(std::move(token));
        token.clear();
        open = false;
    };
    // Decoded because whitespace is judged by code point; the arguments are still copied as bytes
    // of `text`.
    const auto chars = utils::text::decode_lossy(text);
    for (std::size_t n = 0; n < chars.size(); ++n) {
        const auto& ch = chars[n];
        const auto bytes = text.substr(ch.offset, ch.length);
        const bool has_next = n + 1 < chars.size();
        // One byte is enough, since the characters it is compared with are all ASCII.
        const char next = has_next ? text[chars[n + 1].offset] : '\0';
        if (quote == Quote::Single) {
            // Only these two escapes exist inside single quotes; before another character the
            // backslash stays in the text.
            if (ch.cp == '\\' && (next == '\'' || next == '\\')) {
                token += next;
                ++n;
            } else if (ch.cp == '\'') {
                quote = Quote::None;
            } else {
                token += bytes;
            }
            continue;
        }
        if (quote == Quote::Double && ch.cp == '"') {
            quote = Quote::None;
            continue;
        }
        if (ch.cp == '\\') {
            if (!has_next) return std::nullopt;
            switch (escape_effect(next, quote == Quote::Double, token)) {
            case EscapeEffect::Append: open = true; break;
            case EscapeEffect::EndToken: end_token(); break;
            case EscapeEffect::EndSplitting: end_token(); return arguments;
            case EscapeEffect::Invalid: return std::nullopt;
            }
            ++n;
            continue;
        }
        if (quote == Quote::Double) {
            token += bytes;
            continue;
        }
        if (utils::text::is_unicode_whitespace(ch.cp)) {
            end_token();
        } else if (ch.cp == '\'' || ch.cp == '"') {
            quote = ch.cp == '\'' ? Quote::Single : Quote::Double;
            // The quote mark alone opens a token, which is what keeps `""` as an empty argument.
            open = true;
        } else if (ch.cp == '#' && !open) {
            // A '#' starts a comment only where a token would begin: "a #b" gives "a", while "a#b"
            // stays whole.
            break;
        } else {
            token += bytes;
            open = true;
        }
    }
    // An unclosed quote makes the whole string invalid, including the arguments already split off.
    if (quote != Quote::None) return std::nullopt;
    end_token();
    return arguments;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::environment

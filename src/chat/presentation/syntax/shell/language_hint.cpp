/*
 * Maps a path to a language name by cutting out the extension of its last component and looking it
 * up in a fixed table.
 */
#include "chat/presentation/syntax/shell/language_hint.hpp"

#include "platform/text/ascii.hpp"
#include "utils/text/unicode.hpp"

#include <utility>

namespace tovalo::chat::presentation::syntax::shell::language_hint {

namespace {

// Keys are written without the dot, and the first match wins, so a key should appear once. Several
// formats borrow the name of a close relative, such as xml for html and ipynb for json. The values
// are string literals, so a returned view stays valid after the path is gone.
constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {"c", "c"},          {"h", "c"},
    {"cc", "cpp"},       {"cp", "cpp"},        {"hh", "cpp"},       {"cpp", "cpp"},    {"cxx", "cpp"},
    {"hpp", "cpp"},      {"hxx", "cpp"},
    {"cs", "csharp"},
    {"css", "css"},
    {"sass", "scss"},    {"scss", "scss"},
    {"ex", "elixir"},    {"exs", "elixir"},
    {"go", "go"},
    {"gql", "graphql"},  {"graphql", "graphql"},
    {"hs", "haskell"},
    {"htm", "html"},     {"html", "html"},     {"xml", "html"},
    {"java", "java"},
    {"js", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"}, {"jsx", "javascript"},
    {"ts", "typescript"}, {"cts", "typescript"}, {"mts", "typescript"},
    {"tsx", "tsx"},
    {"json", "json"},    {"jsonc", "json"},    {"jsonl", "json"},   {"ndjson", "json"}, {"ipynb", "json"},
    {"json5", "json5"},
    {"jl", "julia"},
    {"kt", "kotlin"},    {"kts", "kotlin"},
    {"tex", "latex"},    {"latex", "latex"},
    {"lua", "lua"},
    {"md", "markdown"},  {"mdx", "markdown"},  {"markdown", "markdown"},
    {"pl", "perl"},      {"pm", "perl"},       {"p6", "perl"},      {"perl", "perl"},
    {"php", "php"},
    {"ps1", "powershell"}, {"psm1", "powershell"},
    {"py", "python"},
    {"r", "r"},
    {"rb", "ruby"},
    {"rs", "rust"},
    {"sh", "bash"},      {"zsh", "bash"},      {"bash", "bash"},
    {"sql", "sql"},
    {"svelte", "svelte"},
    {"swift", "swift"},
    {"toml", "toml"},
    {"vue", "vue"},
    {"astro", "astro"},
    {"yml", "yaml"},     {"yaml", "yaml"},
    {"diff", "diff"},    {"patch", "diff"},
};

} // namespace

std::optional<std::string_view> source_language_hint(std::string_view path) {
    // Without the trim, a trailing blank would become part of the extension and no key would
    // match.
    const std::string_view trimmed = utils::text::trim(path);
    const auto slash = trimmed.find_last_of('/');
    // Dots in directory names must not count: "pkg.py/run" is cut to "run", which has no
    // extension. A path that ends in a slash leaves an empty name and gives none.
    const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    const auto dot = name.rfind('.');
    // The last dot decides, so "a.test.TS" gives typescript; ".bashrc" and "notes." have no
    // extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    for (const auto& [key, language] : kExtensions) {
        if (platform::text::ascii_iequals(key, extension)) return language;
    }
    return std::nullopt;
}

} // namespace tovalo::chat::presentation::syntax::shell::language_hint
